/*
 * Pins down what a JSON parser, writer and record decoder do, down to exact error texts, byte
 * offsets and replacement characters. Text goes through Parse into a Value tree, which the tests
 * inspect, write back with AppendValue, or hand to DecodeObject, which stores members through
 * tables of Field pointers. The write side is AppendQuoted for single strings and ObjectWriter for
 * whole records, and its output is parsed again to show that the two sides agree. The decoding
 * tests start from a record with every field set, so a field that should stay untouched can be
 * told from one reset to its default.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zorvane::json {
namespace {

// Shows bytes outside printable ASCII as \xNN so failures stay readable.
std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Where char is signed, a byte such as 0xFF would be negative, and shifting it would index
    // kHex out of bounds. The cast keeps both nibbles in 0 to 15.
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as well, which keeps the output unambiguous: a real backslash
    // prints as \x5C, so the four characters \x41 in the input cannot be mistaken for an escaped
    // byte. Two different inputs therefore never print alike, and comparing printed forms is as
    // strict as comparing the bytes.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      // For byte 0xE2 the high nibble 14 gives 'E' and the low nibble 2 gives '2', hence \xE2.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Starts AppendQuoted from an empty string, so the result is just the literal with its quotes.
// Appending after existing text has a test of its own.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Gives the written form of a tree, which lets tests compare a whole structure as one string
// instead of walking it.
std::string Compact(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

// Parses `text`, which must be a single JSON string, and returns its
// decoded contents.
std::string DecodedString(std::string_view text) {
  Result<Value> v = Parse(text);
  // ASSERT_TRUE cannot be used here because it returns without a value, and this function returns
  // a string. The streamed text is evaluated only on failure, so error() is not touched for a good
  // result.
  EXPECT_TRUE(v.ok()) << Printable(text) << ": " << v.error().message();
  // EXPECT_TRUE records the failure and carries on, so this return is what keeps the code below
  // from dereferencing a result that holds no value.
  if (!v.ok()) return "<parse failed>";
  EXPECT_TRUE(v->IsString()) << Printable(text);
  return v->text();
}

// U+FFFD in UTF-8. It takes three bytes, so each replaced input byte makes the decoded text two
// bytes longer.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// Parse: documents, syntax errors, numbers, strings, depth.

TEST(JsonParseTest, AcceptsDocumentsAndKeepsStructure) {
  struct Case {
    std::string_view input;
    std::string_view compact;  // the tree written back compactly
  };
  // Input and compact form differ only in whitespace and in the \/ escape, which comes back as a
  // plain slash. Numbers are not normalised: 2.50e+3 and -0 reappear exactly as typed, and a
  // repeated key is written twice.
  const Case kCases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1, -0, 2.50e+3 ,{\"a\" : null}]", "[1,-0,2.50e+3,{\"a\":null}]"},
      {"{\"a\":1,\"b\":[true,false],\"a\":{\"c\":\"d\"}}",
       "{\"a\":1,\"b\":[true,false],\"a\":{\"c\":\"d\"}}"},
      {"[[[]],[{}],{\"\":[]}]", "[[[]],[{}],{\"\":[]}]"},
      {"\"\\/\"", "\"/\""},
      {"\"\x7F\"", "\"\x7F\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.input));
    Result<Value> v = Parse(c.input);
    // Leaves the whole test at the first bad case, before *v is used, so the cases after it are
    // not run.
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(Compact(*v), c.compact);
  }
}

// The tree holds every occurrence of a key. Which one counts is settled by whoever reads the
// members, as DecodeObject does by applying them one after another.
TEST(JsonParseTest, ObjectKeepsMembersInOrderWithDuplicates) {
  Result<Value> v = Parse("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->IsObject());
  const Value::Object& m = v->members();
  // Must be an ASSERT, since the lines below index up to m[2].
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[0].second.text(), "1");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[1].second.text(), "2");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.text(), "3");
}

TEST(JsonParseTest, RejectsSyntaxErrorsWithDescriptionAndOffset) {
  struct Case {
    std::string_view input;
    std::string_view message;  // the whole message
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"   ", "unexpected end of JSON input at offset 3"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]",
       "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1", "unexpected end of JSON input at offset 2"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at "
       "offset 7"},
      {"{1:2}",
       "invalid character '1' looking for beginning of object key string at "
       "offset 1"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair at offset 7"},
      {"{\"a\":}",
       "invalid character '}' looking for beginning of value at offset 5"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"\"abc", "unexpected end of JSON input at offset 4"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"\"\t\"", "invalid character '\\x09' in string literal at offset 1"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\'\"", "invalid character '\\'' in string escape code at offset 2"},
      {"\"\\u12G4\"",
       "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"\"\\u12", "unexpected end of JSON input at offset 5"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"trUe",
       "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"nul1",
       "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"True",
       "invalid character 'T' looking for beginning of value at offset 0"},
      {"truex", "invalid character 'x' after top-level value at offset 4"},
      // Only space, tab, CR and LF count as whitespace; no byte order mark.
      {"\f1",
       "invalid character '\\x0c' looking for beginning of value at offset 0"},
      {"\xEF\xBB\xBF{}",
       "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"1\0x"sv, "invalid character '\\x00' after top-level value at offset 1"},
      {"'a'",
       "invalid character '\\'' looking for beginning of value at offset 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.input));
    Result<Value> v = Parse(c.input);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(JsonParseTest, NumberGrammar) {
  // Validity is purely a matter of grammar here. 1e400 exceeds the range of a double and the
  // 30-digit integer exceeds int64, yet both parse, because no conversion takes place until a
  // field asks for one.
  const std::string_view kValid[] = {
      "0",       "-0",        "7",
      "-7",      "10",        "1234567890",
      "0.0",     "1.5",       "-0.25",
      "1e5",     "1E5",       "1e+5",
      "1e-5",    "0e0",       "-0.0e-0",
      "1.5E+10", "1e007",     "123456789012345678901234567890",
      "1e400",   "-4.9e-324",
  };
  for (std::string_view n : kValid) {
    SCOPED_TRACE(n);
    Result<Value> v = Parse(n);
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_TRUE(v->IsNumber());
    EXPECT_EQ(v->text(), n);  // the literal text, untouched
  }
  const std::string_view kInvalid[] = {
      "01",        "-01", "00",   "+1",   ".5",    "1.",
      "1.e5",      "-",   "--1",  "-a",   "1e",    "1e+",
      "1e-",       "1E",  "1ee5", "0x10", "1.5.5", "Infinity",
      "-Infinity", "NaN", "1 .5", "- 1",  "1e5.5", "1.5e",
      "\xD9\xA1",  // ARABIC-INDIC DIGIT ONE
  };
  for (std::string_view n : kInvalid) {
    SCOPED_TRACE(n);
    // EXPECT rather than ASSERT, so one wrongly accepted literal does not hide the others.
    EXPECT_FALSE(Parse(n).ok());
    // Same inside a container, where the follow-on character is judged by
    // the array rather than the top level.
    EXPECT_FALSE(Parse(std::string("[").append(n).append("]")).ok());
  }
}

TEST(JsonParseTest, DecodesEscapesAndSurrogates) {
  struct Case {
    std::string_view input;  // a JSON string literal
    std::string expected;    // decoded UTF-8
  };
  // string_view cannot be joined to a literal with +, so the expected values are built from a
  // std::string copy.
  const std::string fffd(kFffd);
  const Case kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u007f\u0080\u07ff\u0800\uffff")",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates become U+FFFD, one per escape, and whatever
      // follows is decoded on its own.
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("a\ud800")", "a" + fffd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // Both sides go through Printable, so a mismatch shows up as readable hex instead of raw
    // control bytes or broken UTF-8.
    EXPECT_EQ(Printable(DecodedString(c.input)), Printable(c.expected));
  }
}

TEST(JsonParseTest, InvalidUtf8BecomesOneReplacementPerByte) {
  struct Case {
    std::string_view raw;  // bytes between the quotes
    std::string expected;  // decoded
  };
  const std::string fffd(kFffd);
  // Replacement is counted by byte, not by broken sequence: E2 82 before Z gives two U+FFFD and
  // then Z. The rejected values sit right at the limits. E0 9F BF would decode to U+07FF, which
  // fits in two bytes; ED A0 80 to U+D800, the first surrogate; and F4 90 80 80 to 0x110000, one
  // past the last code point. After the cut-short F0 9F 98, the following E2 82 AC must still be
  // read as a whole character.
  const Case kCases[] = {
      // Well-formed sequences are kept, including boundary code points.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xEF\xBF\xBD", fffd},
      // Lone continuation bytes and bytes that never start a sequence.
      {"\x80", fffd},
      {"\xBFz", fffd + "z"},
      {"\xF5\xFF\xFE", fffd + fffd + fffd},
      // Overlong encodings.
      {"\xC0\xAF", fffd + fffd},
      {"\xC1\xBF", fffd + fffd},
      {"\xE0\x9F\xBF", fffd + fffd + fffd},
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
      // UTF-8-encoded surrogates.
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xED\xBF\xBF", fffd + fffd + fffd},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      // Truncated sequences, at the end and before other text.
      {"\xE2\x82", fffd + fffd},
      {"\xE2\x82Z", fffd + fffd + "Z"},
      {"\xF0\x9F\x98", fffd + fffd + fffd},
      {"\xF0\x9F\x98\xE2\x82\xAC", fffd + fffd + fffd + "\xE2\x82\xAC"},
      {"x\xC3", "x" + fffd},
  };
  for (const Case& c : kCases) {
    const std::string input = std::string("\"").append(c.raw).append("\"");
    SCOPED_TRACE(Printable(input));
    EXPECT_EQ(Printable(DecodedString(input)), Printable(c.expected));
  }
}

// Member names pass through the same replacement as values. As a result, keys that differ only in
// an invalid byte, such as k followed by FF or by FE, read as the same name.
TEST(JsonParseTest, InvalidUtf8InKeysIsReplacedToo) {
  Result<Value> v = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members().size(), 1u);
  EXPECT_EQ(v->members()[0].first, std::string("k").append(kFffd));
}

// The depth counts repetitions of the opening text, not containers. Depth 2 with {"a": as opening,
// {} as inner and } as closing gives {"a":{"a":{}}}.
std::string NestedText(int depth, std::string_view open, std::string_view inner,
                       std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Probes the limit from both sides: the deepest text that still fits must parse, and one more
// repetition must fail. Arrays, objects and a mix of the two are tried, because each kind has to
// count towards the same limit.
TEST(JsonParseTest, DepthLimit) {
  struct Case {
    std::string_view open, inner, close;
  };
  const Case kCases[] = {
      {"[", "", "]"},
      {"[", "1", "]"},
      {"{\"a\":", "{}", "}"},
      {"[{\"k\":", "1", "}]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.open) + std::string(c.inner));
    // Count the containers one nesting step opens.
    int per_step = 0;
    for (char ch : c.open) per_step += ch == '[' || ch == '{';
    // An inner text that opens a container uses up one level itself. The empty case is checked
    // first because reading inner[0] of an empty view is undefined.
    const int inner_depth =
        c.inner.empty() ? 0 : (c.inner[0] == '[' || c.inner[0] == '{');
    // With a limit of 10000, "[" repeats 10000 times, {"a": around {} repeats 9999 times, and
    // [{"k": repeats 5000 times at two levels a step. The division rounds down, so one more
    // repetition passes the limit even where the levels do not divide evenly.
    const int at_limit = (kMaxDepth - inner_depth) / per_step;

    const std::string ok = NestedText(at_limit, c.open, c.inner, c.close);
    Result<Value> v = Parse(ok);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // Writing the deep tree back reproduces it; destroying it afterwards
    // must not exhaust the stack either.
    EXPECT_EQ(Compact(*v), ok);

    const std::string too_deep =
        NestedText(at_limit + 1, c.open, c.inner, c.close);
    Result<Value> bad = Parse(too_deep);
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 can match only at the very start, which makes this a prefix test and
    // leaves the rest of the message open. The 10000 is written out here, not taken from
    // kMaxDepth.
    EXPECT_EQ(bad.error().message().rfind("nesting depth exceeds 10000", 0), 0u)
        << bad.error().message();
  }
}

TEST(JsonParseTest, HugeUnterminatedNestingFailsCleanly) {
  // A million unclosed containers lie far beyond kMaxDepth. What counts is that Parse returns an
  // error at all instead of running out of stack, so the message is not checked.
  for (std::string_view open : {"[", "{\"\":"}) {
    std::string s;
    for (int i = 0; i < 1'000'000; ++i) s += open;
    EXPECT_FALSE(Parse(s).ok());
  }
}

TEST(JsonValueTest, DeepTreeBuiltByHandIsDestroyedWithoutRecursion) {
  // Far deeper than Parse allows, so only the destructor's own loop keeps
  // this from overflowing the stack.
  Value v;
  // Each pass makes the tree so far the only element of a new array, adding one level. The
  // assignment gives v a fresh value after its old one was moved out.
  for (int i = 0; i < 500'000; ++i) {
    Value::Array items;
    items.push_back(std::move(v));
    v = Value::MakeArray(std::move(items));
  }
  // The outermost level is an object, so tearing down the tree has to go through object members as
  // well as array elements.
  Value::Object members;
  members.emplace_back("k", std::move(v));
  v = Value::MakeObject(std::move(members));
  EXPECT_TRUE(v.IsObject());
  v = Value::Bool(true);  // drops the deep tree
  EXPECT_TRUE(v.boolean());
}

// Asking a Value for something its type does not hold yields an empty or false answer, not a
// failure. Callers must therefore check the type when they need to tell a missing value from an
// empty one.
TEST(JsonValueTest, AccessorsOnOtherTypes) {
  const Value n = Value::Number("12");
  EXPECT_EQ(n.text(), "12");
  EXPECT_FALSE(n.boolean());
  EXPECT_TRUE(n.items().empty());
  EXPECT_TRUE(n.members().empty());
  const Value b = Value::Bool(true);
  EXPECT_TRUE(b.boolean());
  EXPECT_EQ(b.text(), "");

  // The source is a named variable so that it can be looked at after the move: it must have turned
  // into null, not remain a string with its text gone.
  Value moved_from = Value::String("s");
  Value to(std::move(moved_from));
  EXPECT_TRUE(moved_from.IsNull());  // NOLINT: moved-from state is defined
  EXPECT_EQ(to.text(), "s");
}

// ---------------------------------------------------------------------------
// Writing.

TEST(JsonWriteTest, QuotedEscapes) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f\x0b"sv, R"("\u0000\u0001\u001f\u000b")"},
      {"<a href='x'>&amp;</a>",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA",
       "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Each byte outside valid UTF-8 on its own.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},  // a cut-short U+2028
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.input));
    EXPECT_EQ(Printable(Quoted(c.input)), Printable(c.quoted));
  }
}

TEST(JsonWriteTest, QuotedAppendsToExistingText) {
  std::string out = "x=";
  // Only the end of the buffer may change: the x= already there has to survive in front of the
  // opening quote.
  AppendQuoted(out, "<");
  EXPECT_EQ(out, "x=\"\\u003c\"");
}

TEST(JsonWriteTest, QuotedStringsReadBackAsTheSanitizedInput) {
  std::string every_byte;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never reach 256.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // Bytes 0x80 and up are each alone there, so each is replaced.
  std::string every_byte_read = every_byte.substr(0, 128);
  // The 128 high bytes become three bytes each, so the expected text is 128 + 384 = 512 bytes
  // long.
  for (int b = 128; b < 256; ++b) every_byte_read += kFffd;
  struct Case {
    std::string input;
    std::string read_back;
  };
  const std::string fffd(kFffd);
  // The literals that begin with NUL carry an explicit length of 9, without which they would be
  // empty strings. In the C3 case the parenthesis is not a continuation byte, so only C3 is
  // replaced and the parenthesis is kept.
  const Case kCases[] = {
      {"", ""},
      {"\"quoted\" \\ <>&'", "\"quoted\" \\ <>&'"},
      {std::string("\0\x01\b\f\n\r\t\x1f\x7f", 9),
       std::string("\0\x01\b\f\n\r\t\x1f\x7f", 9)},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"},
      {"\xC3(\xED\xA0\x80", fffd + "(" + fffd + fffd + fffd},
      {every_byte, every_byte_read},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.input));
    const std::string quoted = Quoted(c.input);
    EXPECT_EQ(Printable(DecodedString(quoted)), Printable(c.read_back));
    // What was read back is valid UTF-8 and survives another round as is.
    EXPECT_EQ(Printable(DecodedString(Quoted(c.read_back))),
              Printable(c.read_back));
  }
}

TEST(JsonWriteTest, ObjectWriterLayout) {
  ObjectWriter w;
  w.Int("core_epoch", 3);
  // The nested object takes its members from the callback, and its closing brace comes after the
  // last of them. Members then appear in call order without any whitespace, with crash_count
  // following the closed command object.
  w.Object("command", [](ObjectWriter& c) {
    c.Int("pid", 0);
    c.Int("epoch", 0);
    c.String("version", "");
    c.Int("spawned_at", 0);
  });
  w.Int("crash_count", 0);
  w.Bool("distress", false);
  EXPECT_EQ(
      w.Take(),
      R"({"core_epoch":3,"command":{"pid":0,"epoch":0,"version":"","spawned_at":0},"crash_count":0,"distress":false})");
}

TEST(JsonWriteTest, ObjectWriterValuesAndNesting) {
  // Covers the spots where separators and escapes are easily lost: both ends of int64, an object
  // whose callback writes nothing, a member that follows a nested object on the same level, and a
  // key that needs escaping just like a value.
  ObjectWriter w;
  w.Int("min", std::numeric_limits<int64_t>::min());
  w.Int("max", std::numeric_limits<int64_t>::max());
  w.Bool("t", true);
  w.Null("n");
  w.Object("empty", [](ObjectWriter&) {});
  w.Object("a", [](ObjectWriter& a) {
    a.Object("b", [](ObjectWriter& b) { b.String("<k>", "v\n"); });
    a.Int("after", -1);
  });
  w.String("last", "\xFF");
  EXPECT_EQ(
      w.Take(),
      R"({"min":-9223372036854775808,"max":9223372036854775807,"t":true,)"
      R"("n":null,"empty":{},"a":{"b":{"\u003ck\u003e":"v\n"},"after":-1},)"
      R"("last":"\ufffd"})");

  // A writer that was given no members must still produce a complete object.
  ObjectWriter empty;
  EXPECT_EQ(empty.Take(), "{}");
}

TEST(JsonWriteTest, ValueRoundTrip) {
  // These texts are already in the writer's own form: compact, with lower-case hex and with the
  // escapes it would choose itself. That is why they can be required to come back byte for byte; a
  // text containing \/ or extra spaces could not be.
  const std::string_view kCases[] = {
      R"({"a":[1,2.5e-3,-0,true,false,null,"\u003c\n"],"b":{},"c":[[],{}],"a":"dup"})",
      R"([])",
      "\"\xEF\xBF\xBD\\u2028\\u0026\"",
      R"([{"":{"":[{"x":-12345678901234567890123}]}}])",
  };
  for (std::string_view text : kCases) {
    SCOPED_TRACE(text);
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(Compact(*v), text);
  }
}

// ---------------------------------------------------------------------------
// Decoding into records.

struct CommandRecord {
  int64_t pid = 0;
  int64_t epoch = 0;
  std::string version;
  int64_t spawned_at = 0;
  // Compares all members, so a check against an expected record also catches a value that landed
  // in the wrong field.
  bool operator==(const CommandRecord&) const = default;
};

// The tests build these records with brace lists that follow the declaration order. Swapping two
// int64 members would still compile but silently change what the expected values mean.
struct StateRecord {
  int64_t core_epoch = 0;
  CommandRecord command;
  int64_t crash_count = 0;
  bool distress = false;
  bool operator==(const StateRecord&) const = default;
};

Error DecodeState(std::string_view text, StateRecord& s,
                  std::string_view context = "") {
  // A text that does not parse is recorded as a test failure right here. Otherwise its error could
  // pass for the decoding error that a caller is waiting for.
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
  if (!v.ok()) return v.error();
  // Each entry points straight into the caller's record, so values decoded before or after a bad
  // member are already in place when the error is returned. This table has to come first because
  // the outer one refers to it through Nested.
  const Field command[] = {
      {"pid", &s.command.pid},
      {"epoch", &s.command.epoch},
      {"version", &s.command.version},
      {"spawned_at", &s.command.spawned_at},
  };
  const Field fields[] = {
      {"core_epoch", &s.core_epoch},
      {"command", Nested(command)},
      {"crash_count", &s.crash_count},
      {"distress", &s.distress},
  };
  return DecodeObject(*v, fields, context);
}

// A record whose fields are all set, so that "left unchanged" is visible.
StateRecord Filled() {
  // The values are all different and none is a default, so a skipped write, a reset to zero and a
  // mix-up between two fields each give a visibly different record.
  StateRecord s;
  s.core_epoch = 11;
  s.command = {22, 33, "v44", 55};
  s.crash_count = 66;
  s.distress = true;
  return s;
}

class JsonDecodeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test starts with a full record. It is
  // not rebuilt between the cases of a table, which is why the table tests make their own copy
  // inside the loop.
  StateRecord state_ = Filled();
};

TEST_F(JsonDecodeTest, StoresEveryFieldType) {
  // An Error counts as true when something went wrong, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(DecodeState(
      R"({"core_epoch":3,"command":{"pid":4,"epoch":5,"version":"1.2\u00e9",)"
      R"("spawned_at":-6},"crash_count":7,"distress":false})",
      state_));
  const StateRecord want{3, {4, 5, "1.2\xC3\xA9", -6}, 7, false};
  EXPECT_EQ(state_, want);
}

TEST_F(JsonDecodeTest, Int64Range) {
  struct Case {
    std::string_view literal;
    bool ok;
    int64_t value;
  };
  // The spelling decides, not the value: 1.0, 1e3 and 10e-1 are whole numbers but are refused
  // because they contain a fraction or an exponent. The range is tested at its exact ends, 2^63 -
  // 1 and -2^63, and one step beyond each.
  const Case kCases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"100000000000000000000000000000", false, 0},
      {"1.0", false, 0},
      {"0.5", false, 0},
      {"-0.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"1e0", false, 0},
      {"10e-1", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.literal);
    StateRecord s = Filled();
    // The member under test comes first and core_epoch second, so finding 1 in core_epoch proves
    // that decoding went on past a refused number.
    Error err = DecodeState(
        "{\"crash_count\":" + std::string(c.literal) + ",\"core_epoch\":1}", s);
    EXPECT_EQ(s.core_epoch, 1);  // decoding carried on either way
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(s.crash_count, c.value);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "cannot decode number " +
                                   std::string(c.literal) +
                                   " into field \"crash_count\" of type int64");
      EXPECT_EQ(s.crash_count, 66);
    }
  }
}

TEST_F(JsonDecodeTest, WrongTypeNamesFieldAndKeepsDecoding) {
  struct Case {
    std::string_view input;
    std::string_view message;
    StateRecord want;
  };
  // Supplies the old values for the fields that a case expects to stay as they were.
  const StateRecord f = Filled();
  // A nested field is named by its path, as in command.version, and a number is quoted in the
  // message while strings and containers are named by type only. With several errors, the first in
  // the document is reported, not the first in the field table: the case with both distress and
  // core_epoch wrong names distress, although core_epoch is listed before it.
  const Case kCases[] = {
      {R"({"core_epoch":"7","crash_count":2,"distress":false})",
       R"(cannot decode string into field "core_epoch" of type int64)",
       {f.core_epoch, f.command, 2, false}},
      {R"({"distress":1,"core_epoch":9})",
       R"(cannot decode number 1 into field "distress" of type bool)",
       {9, f.command, f.crash_count, f.distress}},
      {R"({"command":{"version":5,"pid":8}})",
       R"(cannot decode number 5 into field "command.version" of type string)",
       {f.core_epoch,
        {8, f.command.epoch, f.command.version, f.command.spawned_at},
        f.crash_count,
        f.distress}},
      {R"({"command":{"pid":1.5,"version":"v"},"crash_count":3})",
       R"(cannot decode number 1.5 into field "command.pid" of type int64)",
       {f.core_epoch,
        {f.command.pid, f.command.epoch, "v", f.command.spawned_at},
        3,
        f.distress}},
      {R"({"command":[1],"crash_count":3})",
       R"(cannot decode array into field "command" of type object)",
       {f.core_epoch, f.command, 3, f.distress}},
      {R"({"command":"x"})",
       R"(cannot decode string into field "command" of type object)", f},
      {R"({"core_epoch":{},"distress":"true"})",
       R"(cannot decode object into field "core_epoch" of type int64)", f},
      {R"({"crash_count":true})",
       R"(cannot decode bool into field "crash_count" of type int64)", f},
      {R"({"core_epoch":[]})",
       R"(cannot decode array into field "core_epoch" of type int64)", f},
      // The first error is reported, later ones only skip their fields.
      {R"({"distress":"no","core_epoch":"1","crash_count":5})",
       R"(cannot decode string into field "distress" of type bool)",
       {f.core_epoch, f.command, 5, f.distress}},
      // A long literal is cut short in the message.
      {R"({"core_epoch":1.00000000000000000000000000000000000000001})",
       R"(cannot decode number 1.000000000000000000000000000000... into field "core_epoch" of type int64)",
       f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    StateRecord s = Filled();
    Error err = DecodeState(c.input, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(s, c.want);
  }
}

TEST_F(JsonDecodeTest, ContextPrefixesTheMessage) {
  // The null for distress comes first and is no error, so the message must name core_epoch. The
  // context is put in front with a colon; with an empty context, as in the other tests, nothing is
  // added.
  Error err = DecodeState(R"({"distress":null,"core_epoch":true})", state_,
                          "core-state.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message(),
      R"(core-state.json: cannot decode bool into field "core_epoch" of type int64)");
}

// A null member means "no value given" for every kind of field, a nested record included: it
// neither fails nor resets the target. At the top level null is an error instead.
TEST_F(JsonDecodeTest, NullLeavesFieldsUnchanged) {
  ASSERT_FALSE(DecodeState(
      R"({"core_epoch":null,"command":null,"crash_count":null,"distress":null})",
      state_));
  EXPECT_EQ(state_, Filled());
  ASSERT_FALSE(DecodeState(
      R"({"command":{"pid":null,"version":null,"epoch":1}})", state_));
  StateRecord want = Filled();
  want.command.epoch = 1;
  EXPECT_EQ(state_, want);
  // null after a value does not undo it.
  ASSERT_FALSE(DecodeState(R"({"crash_count":5,"crash_count":null})", state_));
  EXPECT_EQ(state_.crash_count, 5);
}

TEST_F(JsonDecodeTest, NonObjectTopLevelIsRefusedAndChangesNothing) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // No type other than an object is accepted, not even an array holding a suitable object or a
  // string whose contents look like one. The record must come out exactly as it went in.
  const Case kCases[] = {
      {"null", "cannot decode null into an object"},
      {"[]", "cannot decode array into an object"},
      {R"([{"core_epoch":1}])", "cannot decode array into an object"},
      {"7", "cannot decode number 7 into an object"},
      {R"("{}")", "cannot decode string into an object"},
      {"false", "cannot decode bool into an object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    StateRecord s = Filled();
    Error err = DecodeState(c.input, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(s, Filled());
  }
}

TEST_F(JsonDecodeTest, UnknownMembersAreIgnored) {
  // The core_epoch inside extra would set the field to 2 if unknown members were searched, so the
  // unchanged 11 shows that they are skipped whole.
  ASSERT_FALSE(DecodeState(
      R"({"extra":[1,{"core_epoch":2}],"command":{"more":{},"pid":3},"distress":false})",
      state_));
  StateRecord want = Filled();
  want.command.pid = 3;
  want.distress = false;
  EXPECT_EQ(state_, want);
}

TEST_F(JsonDecodeTest, LaterDuplicateWins) {
  // Members are applied in document order, so core_epoch is first 1 and then 2. The second command
  // object has no pid, so the pid from the first one stays: nested records are merged, not
  // replaced.
  ASSERT_FALSE(DecodeState(
      R"({"core_epoch":1,"command":{"pid":1},"core_epoch":2,"command":{"epoch":7}})",
      state_));
  EXPECT_EQ(state_.core_epoch, 2);
  // Each occurrence of a nested object is applied in turn.
  EXPECT_EQ(state_.command.pid, 1);
  EXPECT_EQ(state_.command.epoch, 7);
}

TEST(JsonKeyMatchTest, ExactMatchFirstThenCaseInsensitive) {
  struct Case {
    std::string_view input;
    std::string_view lower;  // field "type"
    std::string_view upper;  // field "Type"
    std::string_view kind;   // field "kind"
    std::string_view name;   // field "name"
  };
  // An exact spelling decides which field a member goes to, but gives it no priority over later
  // members. In {"type":"d","TYPE":"c"} both map to the field "type", and the later "c" overwrites
  // the exact match.
  const Case kCases[] = {
      // Exact matches go to their own fields whatever the order.
      {R"({"Type":"a","type":"b"})", "b", "a", "", ""},
      {R"({"type":"b","Type":"a"})", "b", "a", "", ""},
      // Without an exact match the first field in table order takes it
      // ("type" is listed before "Type").
      {R"({"TYPE":"c"})", "c", "", "", ""},
      {R"({"tYpE":"c","type":"d"})", "d", "", "", ""},
      {R"({"type":"d","TYPE":"c"})", "c", "", "", ""},
      // Folding applies to every field, not just the first.
      {R"({"KIND":"k","Name":"n"})", "", "", "k", "n"},
      {R"({"kind ":"space"," name":"space","kin":"short","kinds":"long"})", "",
       "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    Result<Value> v = Parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // Declared inside the loop so that each case begins with empty targets; an empty expectation
    // therefore means that nothing was stored.
    std::string lower, upper, kind, name;
    // The order of the entries is part of the test: "type" stands before "Type", which is why a
    // member named TYPE ends up in lower.
    const Field fields[] = {
        {"type", &lower}, {"Type", &upper}, {"kind", &kind}, {"name", &name}};
    ASSERT_FALSE(DecodeObject(*v, fields, ""));
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(name, c.name);
  }
}

TEST(JsonKeyMatchTest, CaseFolding) {
  struct Case {
    std::string_view key;     // field key
    std::string_view member;  // member name as written in JSON
    bool matches;
  };
  // Matching names need not have equal byte lengths: U+017F takes two bytes and U+212A three, each
  // against a single letter, so comparing lengths up front would reject valid matches. Folding
  // also cannot just ignore bit 0x20, since @ is 0x40 and the backquote 0x60. The cut-short
  // sequences reach the comparison as U+FFFD, because Parse has already replaced them.
  const Case kCases[] = {
      {"spawned_at", R"(SPAWNED_AT)", true},
      {"SPAWNED_AT", R"(spawned_at)", true},
      {"a_b", R"(A_b)", true},
      // U+017F LONG S and U+212A KELVIN SIGN fold onto 's' and 'k', whether
      // escaped or raw, in member names and in keys.
      {"spawned_at", R"(\u017fpawned_at)", true},
      {"spawned_at", "\xC5\xBFPAWNED_AT", true},
      {"kind", R"(\u212aind)", true},
      {"kind", "\xE2\x84\xAAIND", true},
      {"k", R"(\u212a)", true},
      {"\xC5\xBFtate", "STATE", true},
      {"spawned_at", R"(\u017f\u017fpawned_at)", false},
      {"spawned_at", "\xC5pawned_at", false},  // a cut-short U+017F
      {"k", "\xE2\x84", false},
      // Only those two: no other non-ASCII case pairs...
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"caf\xC3\xA9", R"(CAF\u00c9)", false},
      {"i", R"(\u0130)", false},
      {"i", R"(\u0131)", false},
      {"ss", R"(\u00df)", false},
      {"k", R"(\u212b)", false},
      // ...and no folding of ASCII punctuation one bit apart from another.
      {"@", "`", false},
      {"[", "{", false},
      {"a-b", "a_b", false},
      {"key", "key ", false},
      {"key", "ke", false},
  };
  for (const Case& c : kCases) {
    const std::string input = "{\"" + std::string(c.member) + "\":7}";
    SCOPED_TRACE(Printable(c.key) + " / " + Printable(input));
    Result<Value> v = Parse(input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    int64_t target = 0;
    const Field fields[] = {{c.key, &target}};
    ASSERT_FALSE(DecodeObject(*v, fields, ""));
    // An unmatched member is not an error, so DecodeObject succeeds either way and only the target
    // tells whether the names matched.
    EXPECT_EQ(target, c.matches ? 7 : 0);
  }
}

TEST(JsonKeyMatchTest, NestedRecordsMatchKeysTheSameWay) {
  // The exact spelling stands in the middle on purpose: a decoder that preferred it would leave 2,
  // and one that kept the first match would leave 1.
  Result<Value> v = Parse(R"({"COMMAND":{"PID":1,"pid":2,"Pid":3}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  int64_t pid = 0;
  const Field command[] = {{"pid", &pid}};
  const Field fields[] = {{"command", Nested(command)}};
  ASSERT_FALSE(DecodeObject(*v, fields, ""));
  EXPECT_EQ(pid, 3);  // every spelling maps to the one field; the last wins
}

TEST(JsonRecordTest, WrittenRecordReadsBackEqual) {
  // Covers a record of defaults, the int64 limits, and a version full of characters the writer
  // must escape. Equality can be demanded because that string is valid UTF-8; invalid bytes would
  // come back as U+FFFD.
  const StateRecord kCases[] = {
      {},
      {3, {0, 0, "", 0}, 0, false},
      {std::numeric_limits<int64_t>::max(),
       {-1, std::numeric_limits<int64_t>::min(),
        "v<1>&\"\\\n\xE2\x80\xA8\xF0\x9F\x98\x80", 9},
       12,
       true},
  };
  for (const StateRecord& in : kCases) {
    ObjectWriter w;
    w.Int("core_epoch", in.core_epoch);
    w.Object("command", [&](ObjectWriter& c) {
      c.Int("pid", in.command.pid);
      c.Int("epoch", in.command.epoch);
      c.String("version", in.command.version);
      c.Int("spawned_at", in.command.spawned_at);
    });
    w.Int("crash_count", in.crash_count);
    w.Bool("distress", in.distress);
    const std::string text = w.Take();
    SCOPED_TRACE(text);
    // Starting from a filled record exposes anything the writer leaves out or misnames. A lost
    // crash_count of 0 would read back as 66, whereas a default record would hide the loss.
    StateRecord out = Filled();
    ASSERT_FALSE(DecodeState(text, out));
    EXPECT_EQ(out, in);
  }
}

}  // namespace
}  // namespace zorvane::json
