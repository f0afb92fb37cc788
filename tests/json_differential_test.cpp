// Cross-checks Parse against an independent JSON reader on valid-UTF-8
// inputs: both must accept exactly the same texts, and where both accept,
// decode the same values.
//
// Intended differences, each pinned down in KnownDivergences below:
//  - Unpaired \u surrogate escapes: we decode them as U+FFFD, the reference
//    rejects them. Inputs containing surrogate escapes are compared after
//    rewriting every surrogate escape to \u0041, which keeps their syntax.
//  - Numbers beyond the range of a double (1e400): the reference rejects
//    them, we keep the literal text and leave range to the caller.
//  - A NUL byte outside strings: the reference takes it as end of input and
//    accepts "[1]\0junk"; we reject it like any other stray byte.
//  - A leading UTF-8 byte order mark: the reference skips it, we reject it.
//  - Nesting deeper than kMaxDepth: the reference has no limit.
//  - Invalid UTF-8 in strings: the reference rejects it, we replace it (such
//    inputs are outside the comparison).

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorvane::json {
namespace {

using Ref = nlohmann::json;

// Deterministic on every platform, unlike the standard distributions.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Standalone well-formedness check, deliberately not shared with the code
// under test.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Rewrites every \u escape of a surrogate (paired or not) to \u0041. Only
// hex digits change, so what is valid JSON stays valid and vice versa.
std::string NeutralizeSurrogateEscapes(std::string text) {
  size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (text[i + 1] == 'u' && i + 5 < text.size() && IsHex(text[i + 2]) &&
        IsHex(text[i + 3]) && IsHex(text[i + 4]) && IsHex(text[i + 5])) {
      const uint32_t cp = std::stoul(text.substr(i + 2, 4), nullptr, 16);
      if (cp >= 0xD800 && cp <= 0xDFFF) text.replace(i + 2, 4, "0041");
      i += 6;
    } else {
      i += 2;
    }
  }
  return text;
}

// Our tree in the reference's terms: numbers through the reference's own
// number parsing, duplicate keys resolved as the reference does (last wins).
Ref ToRef(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return v.boolean();
    case Value::Type::kNumber:
      return Ref::parse(v.text());
    case Value::Type::kString:
      return v.text();
    case Value::Type::kArray: {
      Ref a = Ref::array();
      for (const Value& item : v.items()) a.push_back(ToRef(item));
      return a;
    }
    case Value::Type::kObject: {
      Ref o = Ref::object();
      for (const Value::Member& m : v.members()) o[m.first] = ToRef(m.second);
      return o;
    }
  }
  return nullptr;
}

bool RefAccepts(const std::string& text) { return Ref::accept(text); }

// Whether the reference rejects `text` only for a number beyond double range.
bool RefRejectsForNumberRange(const std::string& text) {
  try {
    const Ref parsed = Ref::parse(text);
    static_cast<void>(parsed);
  } catch (const Ref::out_of_range& e) {
    return e.id == 406;
  } catch (const Ref::exception&) {
  }
  return false;
}

// Whether our rejection is for a NUL byte outside any string, the one spot
// where the reference stops reading instead.
bool RejectedForStrayNul(const Result<Value>& ours) {
  const std::string& m = ours.error().message();
  return m.find("'\\x00'") != std::string::npos &&
         m.find("in string literal") == std::string::npos;
}

struct Outcome {
  bool compared = false;  // false: a known divergence explains a mismatch
  bool ours = false;
  bool ref = false;
};

// Compares both readers on `input` and reports mismatches through gtest.
// The value comparison recurses, so very deep inputs skip it.
Outcome Compare(const std::string& input, bool compare_values = true) {
  Outcome out;
  if (!IsValidUtf8(input)) {
    ADD_FAILURE() << "test input is not valid UTF-8: " << Printable(input);
    return out;
  }
  const std::string text = NeutralizeSurrogateEscapes(input);
  Result<Value> ours = Parse(text);
  out.ours = ours.ok();
  out.ref = RefAccepts(text);
  // Decoding surrogates to U+FFFD never changes what we accept.
  EXPECT_EQ(Parse(input).ok(), out.ours) << Printable(input);

  if (out.ours && !out.ref && RefRejectsForNumberRange(text)) return out;
  if (!out.ours && out.ref && RejectedForStrayNul(ours)) return out;
  out.compared = true;
  EXPECT_EQ(out.ours, out.ref)
      << Printable(input)
      << "\nours: " << (out.ours ? "accepted" : ours.error().message());
  if (out.ours && out.ref && compare_values) {
    EXPECT_EQ(ToRef(*ours), Ref::parse(text)) << Printable(input);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Generated corpus.

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // A valid document, most often an array or an object.
  std::string Document() {
    std::string out;
    space(out);
    if (rng_.OneIn(8)) {
      value(out, 0);
    } else {
      container(out, 0, rng_.OneIn(2));
    }
    space(out);
    return out;
  }

  // `doc` damaged by a few random edits; may or may not stay valid.
  std::string Mutate(std::string doc) {
    // clang-format off
    static const std::string_view kTokens[] = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00",
        "0", "1", "-", "+", ".", "e", "E", "00", "true", "fals", "null", "nul",
        " ", "\t", "\n", "\r", "\f", "\v", "\x01", "\x1f", "\x7f",
        std::string_view("\0", 1), "\xC3\xA9", "\xE2\x80\xA8",
        "\xF0\x9F\x98\x80", "/", "//", "/*", "'", "x", "NaN", "Infinity", "0x1",
        "1.", ".1", "[]", "{}", "\"\"", ",]", ",}",
    };
    // clang-format on
    const size_t edits = 1 + rng_.Below(3);
    for (size_t e = 0; e < edits; ++e) {
      const size_t at = doc.empty() ? 0 : rng_.Below(doc.size() + 1);
      switch (rng_.Below(6)) {
        case 0:  // delete a short range
          if (at < doc.size()) doc.erase(at, 1 + rng_.Below(3));
          break;
        case 1:  // insert a token
          doc.insert(at, kTokens[rng_.Below(std::size(kTokens))]);
          break;
        case 2:  // overwrite a byte with a token's first byte
          if (at < doc.size()) {
            const std::string_view t = kTokens[rng_.Below(std::size(kTokens))];
            doc[at] = t[0];
          }
          break;
        case 3:  // truncate
          doc.resize(at);
          break;
        case 4:  // duplicate a slice
          if (at < doc.size()) {
            const size_t len =
                1 + rng_.Below(std::min<size_t>(8, doc.size() - at));
            doc.insert(at, doc.substr(at, len));
          }
          break;
        case 5:  // swap two bytes
          if (doc.size() >= 2)
            std::swap(doc[rng_.Below(doc.size())], doc[at % doc.size()]);
          break;
      }
    }
    return doc;
  }

 private:
  void space(std::string& out) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (rng_.OneIn(4)) out += kSpace[rng_.Below(4)];
  }

  void value(std::string& out, int depth) {
    const size_t kinds = depth >= 5 ? 5 : 7;
    switch (rng_.Below(kinds)) {
      case 0:
        out += "null";
        break;
      case 1:
        out += rng_.OneIn(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        number(out);
        break;
      case 4:
        string(out);
        break;
      case 5:
        container(out, depth, false);
        break;
      case 6:
        container(out, depth, true);
        break;
    }
  }

  void container(std::string& out, int depth, bool object) {
    out += object ? '{' : '[';
    space(out);
    const size_t n = rng_.Below(5);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      if (object) {
        string(out);
        space(out);
        out += ':';
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out += object ? '}' : ']';
  }

  void digits(std::string& out, size_t max, bool leading_nonzero) {
    const size_t n = 1 + rng_.Below(max);
    for (size_t i = 0; i < n; ++i) {
      const size_t lo = (i == 0 && leading_nonzero) ? 1 : 0;
      out += static_cast<char>('0' + lo + rng_.Below(10 - lo));
    }
  }

  void number(std::string& out) {
    if (rng_.OneIn(3)) out += '-';
    if (rng_.OneIn(4)) {
      out += '0';
    } else {
      digits(out, 12, true);
    }
    if (rng_.OneIn(3)) {
      out += '.';
      digits(out, 6, false);
    }
    if (rng_.OneIn(3)) {
      out += rng_.OneIn(2) ? 'e' : 'E';
      if (rng_.OneIn(2)) out += rng_.OneIn(2) ? '+' : '-';
      digits(out, 1, false);
    }
  }

  void string(std::string& out) {
    // clang-format off
    static const std::string_view kPieces[] = {
        "a", "Z", " ", "key", "0", "'", "/", "<", ">", "&", "\x7f",
        "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
        "\\u0000", "\\u001F", "\\u0041", "\\u00e9", "\\u20AC", "\\uFFFF",
        "\\u2028", "\\ud83d\\ude00", "\\uDBFF\\uDFFF",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
        "\xE2\x80\xA8", "\xC5\xBF", "\xE2\x84\xAA", "\xF4\x8F\xBF\xBF",
    };
    // clang-format on
    out += '"';
    const size_t n = rng_.Below(6);
    for (size_t i = 0; i < n; ++i)
      out += kPieces[rng_.Below(std::size(kPieces))];
    out += '"';
  }

  SplitMix rng_;
};

TEST(JsonDifferentialTest, GeneratedDocumentsAndMutants) {
  Generator gen(0x5EED'2024'0001ull);
  size_t mutants_accepted = 0;
  size_t mutants_rejected = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string doc = gen.Document();
    const Outcome base = Compare(doc);
    // Generated documents are valid by construction.
    EXPECT_TRUE(base.ours && base.ref) << Printable(doc);

    for (int m = 0; m < 3; ++m) {
      const std::string mutant = gen.Mutate(doc);
      if (!IsValidUtf8(mutant)) continue;  // cut inside a multi-byte char
      const Outcome o = Compare(mutant);
      if (!o.compared) continue;
      (o.ours ? mutants_accepted : mutants_rejected)++;
    }
    if (HasFailure()) break;  // one reported input is enough to go on
  }
  // Mutants must land on both sides of the line, or the comparison above
  // says little.
  EXPECT_GT(mutants_accepted, 0u);
  EXPECT_GT(mutants_rejected, 0u);
}

// ---------------------------------------------------------------------------
// Handpicked edge cases, compared the same way.

TEST(JsonDifferentialTest, HandpickedEdgeCases) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      // Top level.
      "", " ", "\n", "null", " null ", "nul", "nulll", "NULL", "true", "false",
      "tru", "truefalse", "true false", "1 2", "[] []", "{}x", "x", "\"\"",
      "\"", "\"\"\"", "[", "]", "{", "}", "[]", "{}", "[[]]", "[[]", "[]]", ",",
      ":", "[,]", "[1,]", "[,1]", "[1,,2]", "[1 2]", "{,}", "{\"a\"}",
      "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{a:1}",
      "{'a':1}", "{1:1}", "{null:1}", "{\"a\":1}}", "{\"a\"::1}", "[\"a\":1]",
      "{\"a\",1}", "{\"\":0}", "{\"a\":{\"a\":{\"a\":[]}}}",
      // Whitespace: only the four JSON ones.
      " \t\r\n[ \t\r\n1 \t\r\n, \t\r\n2 \t\r\n] \t\r\n", "\f[]", "[]\f", "\v[]",
      "[\x0b]", "\xC2\xA0[]", "[]\xC2\xA0", "\xE2\x80\x8B[]",
      // Numbers.
      "0", "-0", "-", "+0", "+1", "00", "01", "-01", "-00", "0.", ".0", "0.0",
      "-0.0", "1.5", "1.5.5", "1e", "1E", "1e+", "1e-", "1e0", "1E+2", "1e-2",
      "1e+-2", "1ee2", "1.e2", "-.5", "0x1F", "1_000", "Infinity", "-Infinity",
      "NaN", "1e308", "4.9e-324", "1e-400", "-0e-0", "2.", "[1.]", "[-]",
      "[00]", "[.1]", "[1e]", "123456789012345678901234567890",
      "-123456789012345678901234567890.5e-5", "9223372036854775808",
      "-9223372036854775809", "18446744073709551616", "[1,-1,0.5,-0.5]",
      "\xD9\xA1",      // ARABIC-INDIC DIGIT ONE
      "\xEF\xBC\x91",  // FULLWIDTH DIGIT ONE
      // Strings and escapes.
      "\"abc\"", "\"\\\"\"", "\"\\\\\"", "\"\\/\"", "\"\\b\\f\\n\\r\\t\"",
      "\"\\a\"", "\"\\x41\"", "\"\\'\"", "\"\\0\"", "\"\\U0041\"",
      "\"\\u0041\"", "\"\\u004\"", "\"\\u00G1\"", "\"\\u\"", "\"\\\"",
      "\"\\u0000\"", "\"\\uffff\"", "\"\\uFFFE\"", "\"\\ud83d\\ude00\"",
      "\"\\uD834\\uDD1E\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\ud800\"",
      "\"\\ud800\\u0041\"", "\"\\udfff\\ud800\"", "\"\\ud800x\"",
      "\"\\ud800\\\"", "\"\\ud800\\u12\"", "\"\\ud800\\uZZZZ\"", "\"\x7f\"",
      "\"\x01\"", "\"\x1f\"", "\"\t\"", "\"\n\"", "\"\r\"", "\"a\0b\""s,
      "\"\xC3\xA9\"", "\"\xE2\x80\xA8\xE2\x80\xA9\"", "\"\xF0\x9F\x98\x80\"",
      "\"\xF4\x8F\xBF\xBF\"", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBF\"",
      "[\"a\",\"b\"", "\"a\" \"b\"", "\"\\u00e9\xC3\xA9\"",
      // Literals.
      "[true,false,null]", "[True]", "[nul]", "[nulx]", "[t]", "[f]", "[truee]",
      "[null1]", "[true1]",
      // Comments and other extensions stay invalid.
      "[] // c", "/* c */ []", "[1 /* c */]", "# c\n[]", "[1,2,]", "{\"a\":1,}",
      "[undefined]", "['a']",
      // Duplicate keys are valid JSON.
      "{\"a\":1,\"a\":2}", "{\"a\":1,\"A\":2,\"a\":[]}",
      std::string(100, '[') + "1" + std::string(100, ']')};
  for (const std::string& input : kCases) {
    SCOPED_TRACE(Printable(input));
    const Outcome o = Compare(input);
    EXPECT_TRUE(o.compared) << "unexpected divergence";
  }

  // Deep, up to the limit: acceptance only.
  const std::string kDeep[] = {
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      std::string(kMaxDepth, '[') + std::string(kMaxDepth - 1, ']'),
      std::string(kMaxDepth - 1, '[') + "{}" + std::string(kMaxDepth - 1, ']'),
  };
  for (const std::string& input : kDeep) {
    SCOPED_TRACE(input.size());
    const Outcome o = Compare(input, /*compare_values=*/false);
    EXPECT_TRUE(o.compared) << "unexpected divergence";
  }
}

// Each intended difference, with what each side does, so that a change on
// either side shows up here.
TEST(JsonDifferentialTest, KnownDivergences) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    bool ours;
    bool ref;
  };
  const Case kCases[] = {
      {"\"\\ud800\"", true, false},
      {"\"\\udc00\"", true, false},
      {"\"\\ud800\\u0041\"", true, false},
      {"1e400", true, false},
      {"[-1e400]", true, false},
      {"123e999999999999999999", true, false},
      {"1"s + std::string(400, '0'), true, false},
      {"[1]\0junk"s, false, true},
      {"1\0"s, false, true},
      {"\xEF\xBB\xBF[]", false, true},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), false,
       true},
      {"\"\xFF\"", true, false},
      {"\"\xED\xA0\x80\"", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.input.substr(0, 40)));
    EXPECT_EQ(Parse(c.input).ok(), c.ours);
    EXPECT_EQ(Ref::accept(c.input), c.ref);
  }
}

}  // namespace
}  // namespace zorvane::json
