/*
 * Turns JSON text into a tree of Value objects, copies such a tree into a caller's variables, and
 * writes JSON back out. Parse runs a Parser once over the text; DecodeObject then matches an
 * object's members against a table of Field entries that point at the variables to fill.
 * AppendValue and ObjectWriter quote strings through AppendQuoted, which shares the escape tables
 * and the UTF-8 check with the parser. Parsing, writing and destroying a tree keep their pending
 * work on the heap, so deep nesting does not use up the call stack; decoding recurses only where a
 * nested field table matches.
 */
#include "core/json.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

namespace zorvane::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexLower[] = "0123456789abcdef";
// One-letter escapes: kEscapeLetters[i] after a backslash stands for
// kEscapedBytes[i].
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
// Both tables must keep the same length and order, since an index found in one is used in the
// other: n is at index 5, and so is the line feed.
constexpr std::string_view kEscapedBytes = "\"\\/\b\f\n\r\t";

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one. Overlongs, encoded surrogates, code points
// above U+10FFFF and truncated sequences are all ill-formed.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the end
  // of the input fails in cont without a length check.
  const auto byte = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  const unsigned c = byte(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes without a lead, and 0xC0 and 0xC1 could only start
  // overlong forms of ASCII.
  if (c < 0xC2) return 0;
  if (c <= 0xDF) return cont(1) ? 2 : 0;
  if (c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form of something under U+0800;
    // after 0xED one above 0x9F would encode a surrogate.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c <= 0xF4) {
    // The same narrowing for four bytes: F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Picks the shortest form for `cp` and checks nothing: its callers pass no surrogate and nothing
// above U+10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// 'x' for printable ASCII, '\xNN' otherwise.
std::string quoteByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  std::string out = "'";
  if (b == '\'' || b == '\\') {
    out += '\\';
    out += c;
  } else if (b >= 0x20 && b < 0x7F) {
    out += c;
  } else {
    out += "\\x";
    out += kHexLower[b >> 4];
    out += kHexLower[b & 0xF];
  }
  out += '\'';
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Value> Run();

 private:
  // The key waits here while its value is parsed, because that value may itself open further
  // containers with keys of their own.
  struct Frame {
    Value container;
    std::string key;  // key of the member whose value is being parsed
  };

  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skipWhitespace() {
    while (pos_ < in_.size() && isWhitespace(in_[pos_])) ++pos_;
  }

  Error endError() const {
    return Error::Msg("unexpected end of JSON input at offset " +
                      std::to_string(pos_));
  }
  // The byte at pos_ is not acceptable in `where`; at the end of input the
  // problem is the missing rest instead.
  Error invalidError(std::string_view where) const {
    if (atEnd()) return endError();
    return Error::Msg("invalid character " + quoteByte(peek()) + " " +
                      std::string(where) + " at offset " +
                      std::to_string(pos_));
  }

  Error parseKey(std::string& key);
  Error parseString(std::string& out);
  Error parseEscape(std::string& out);
  Error parseHex4(uint32_t& out);
  Error parseNumber(Value& out);
  Error parseLiteral(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
};

// Alternates between two steps: the switch reads one value or opens a container, and the inner
// loop files a finished value in the innermost open container. For [1,[2]] the 1 is stored and the
// comma leads back to the switch; after the 2, the first ] makes the inner array the finished
// value, which is stored in the outer one, and the second ] finishes that. It is returned once the
// stack is empty.
Result<Value> Parser::Run() {
  // Containers being filled live on this explicit stack, so nesting depth
  // costs heap, not call stack.
  std::vector<Frame> stack;
  skipWhitespace();
  for (;;) {
    Value value;
    if (atEnd()) return endError();
    switch (peek()) {
      case '{':
      case '[': {
        const bool is_object = peek() == '{';
        // Checked before the container is known to be empty, so even an empty one inside kMaxDepth
        // open ones is refused.
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          return Error::Msg("nesting depth exceeds " +
                            std::to_string(kMaxDepth) + " at offset " +
                            std::to_string(pos_));
        }
        ++pos_;
        skipWhitespace();
        // Only here may a closing bracket come without a value before it. After a comma a value or
        // a key is required, so [1,] and {"a":1,} are errors.
        if (!atEnd() && peek() == (is_object ? '}' : ']')) {
          ++pos_;
          value = is_object ? Value::MakeObject({}) : Value::MakeArray({});
          break;
        }
        stack.push_back(
            Frame{is_object ? Value::MakeObject({}) : Value::MakeArray({}),
                  std::string()});
        if (is_object) {
          if (Error e = parseKey(stack.back().key)) return e;
        }
        continue;
      }
      case '"': {
        std::string s;
        if (Error e = parseString(s)) return e;
        value = Value::String(std::move(s));
        break;
      }
      case 't':
        if (Error e = parseLiteral("true")) return e;
        value = Value::Bool(true);
        break;
      case 'f':
        if (Error e = parseLiteral("false")) return e;
        value = Value::Bool(false);
        break;
      case 'n':
        if (Error e = parseLiteral("null")) return e;
        break;
      default:
        if (peek() == '-' || isDigit(peek())) {
          if (Error e = parseNumber(value)) return e;
          break;
        }
        return invalidError("looking for beginning of value");
    }

    // `value` is complete: store it in its container, closing every
    // container that ends right after it.
    for (;;) {
      if (stack.empty()) {
        skipWhitespace();
        if (!atEnd()) {
          return Error::Msg("invalid character " + quoteByte(peek()) +
                            " after top-level value at offset " +
                            std::to_string(pos_));
        }
        return value;
      }
      Frame& top = stack.back();
      const bool is_object = top.container.IsObject();
      if (is_object) {
        top.container.members().emplace_back(std::move(top.key),
                                             std::move(value));
      } else {
        top.container.items().push_back(std::move(value));
      }
      skipWhitespace();
      if (atEnd()) return endError();
      if (peek() == ',') {
        ++pos_;
        skipWhitespace();
        if (is_object) {
          if (Error e = parseKey(top.key)) return e;
        }
        break;
      }
      if (peek() == (is_object ? '}' : ']')) {
        ++pos_;
        // Moved out before the pop, which destroys the frame `top` refers to. The next turn stores
        // it in its parent, or returns it when there is none.
        value = std::move(top.container);
        stack.pop_back();
        continue;
      }
      return invalidError(is_object ? "after object key:value pair"
                                    : "after array element");
    }
  }
}

// Parses `"key"` and the colon after it, leaving pos_ at the member value.
Error Parser::parseKey(std::string& key) {
  if (atEnd() || peek() != '"') {
    return invalidError("looking for beginning of object key string");
  }
  // parseString appends, and Run has moved the previous member's key out of this same string,
  // which leaves its content unspecified.
  key.clear();
  if (Error e = parseString(key)) return e;
  skipWhitespace();
  if (atEnd() || peek() != ':') return invalidError("after object key");
  ++pos_;
  skipWhitespace();
  return Error();
}

Error Parser::parseString(std::string& out) {
  ++pos_;  // opening quote
  // Bytes that need no decoding are copied in runs.
  size_t run = pos_;
  const auto flush = [&] { out.append(in_, run, pos_ - run); };
  for (;;) {
    if (atEnd()) return endError();
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      flush();
      ++pos_;
      return Error();
    }
    if (c == '\\') {
      flush();
      if (Error e = parseEscape(out)) return e;
      // The run restarts behind the escape; otherwise its raw text would be copied after its
      // decoded form.
      run = pos_;
      continue;
    }
    // Control characters, line feeds included, must be written as escapes inside a string.
    if (c < 0x20) return invalidError("in string literal");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const size_t n = utf8SequenceLength(in_, pos_);
    if (n > 0) {
      pos_ += n;
      continue;
    }
    // Each bad byte gets its own replacement and scanning resumes at the very next byte: E2 82
    // right before the closing quote gives two U+FFFD.
    flush();
    out += kReplacement;
    ++pos_;
    run = pos_;
  }
}

// Decodes the escape at pos_ (a backslash) and moves past it.
Error Parser::parseEscape(std::string& out) {
  ++pos_;
  if (atEnd()) return endError();
  const size_t letter = kEscapeLetters.find(peek());
  if (letter != kEscapeLetters.npos) {
    out += kEscapedBytes[letter];
    ++pos_;
    return Error();
  }
  if (peek() != 'u') return invalidError("in string escape code");
  ++pos_;
  uint32_t cp;
  if (Error e = parseHex4(cp)) return e;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // Only an immediately following low-surrogate escape pairs with it;
    // anything else is left for the next round.
    const size_t after = pos_;
    if (in_.size() - pos_ >= 6 && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
      pos_ += 2;
      uint32_t low;
      if (!parseHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D followed by DE00: 0x3D << 10 is 0xF400, and adding 0x200 and 0x10000 gives
        // U+1F600.
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return Error();
      }
      pos_ = after;
    }
    out += kReplacement;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    out += kReplacement;
  } else {
    appendUtf8(out, cp);
  }
  return Error();
}

// On an error pos_ stays at the offending character, so the message gives its offset; `out` is
// then only partly built.
Error Parser::parseHex4(uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) return endError();
    const int d = hexDigit(peek());
    if (d < 0) return invalidError("in \\u hexadecimal character escape");
    out = out * 16 + static_cast<uint32_t>(d);
    ++pos_;
  }
  return Error();
}

// Checks the grammar but keeps the literal as text, so no digit is lost, and the range matters
// only when a field wants an integer.
Error Parser::parseNumber(Value& out) {
  const size_t start = pos_;
  const auto digits = [&] {
    while (!atEnd() && isDigit(peek())) ++pos_;
  };
  if (peek() == '-') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) return invalidError("in numeric literal");
  }
  if (peek() == '0') {
    // Nothing more is taken into the integer part after a leading zero: in 01 the number ends
    // after the 0, and Run refuses the 1.
    ++pos_;
  } else {
    digits();
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) {
      return invalidError("after decimal point in numeric literal");
    }
    digits();
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
    if (atEnd() || !isDigit(peek())) {
      return invalidError("in exponent of numeric literal");
    }
    digits();
  }
  out = Value::Number(std::string(in_.substr(start, pos_ - start)));
  return Error();
}

// Stops at the first mismatch, so trux fails at offset 3. Letters after the complete word, as in
// truex, are left for Run to refuse.
Error Parser::parseLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (atEnd()) return endError();
    if (peek() != word[i]) {
      return invalidError("in literal " + std::string(word) + " (expecting " +
                          quoteByte(word[i]) + ")");
    }
  }
  return Error();
}

// Whether any direct child of `v` is itself a non-empty container, i.e.
// whether destroying `v` the ordinary way would recurse more than once.
bool hasNestedContainer(const Value& v) {
  // Empty containers do not count, because destroying one goes no deeper.
  const auto deep = [](const Value& child) {
    return (child.IsArray() && !child.items().empty()) ||
           (child.IsObject() && !child.members().empty());
  };
  for (const Value& item : v.items()) {
    if (deep(item)) return true;
  }
  for (const Value::Member& m : v.members()) {
    if (deep(m.second)) return true;
  }
  return false;
}

// Hands the container children of `v` to `pending` and drops the rest, leaving `v` without
// children. The type is tested first because the non-const items() and members() would turn a
// scalar into an empty container.
void moveChildren(Value& v, std::vector<Value>& pending) {
  if (v.IsArray()) {
    for (Value& item : v.items()) {
      if (item.IsArray() || item.IsObject()) pending.push_back(std::move(item));
    }
    v.items().clear();
  } else if (v.IsObject()) {
    for (Value::Member& m : v.members()) {
      if (m.second.IsArray() || m.second.IsObject()) {
        pending.push_back(std::move(m.second));
      }
    }
    v.members().clear();
  }
}

// Case folding used for keys: ASCII letters, plus U+017F and U+212A which
// fold onto 's' and 'k'. Returns the next folded unit of `s` at `i` and
// advances `i`; other non-ASCII bytes stand for themselves.
unsigned nextFolded(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC5\xBF")) {
    i += 2;
    return 's';
  }
  if (rest.starts_with("\xE2\x84\xAA")) {
    i += 3;
    return 'k';
  }
  ++i;
  return c;
}

// Compares folded units, not bytes, so keys of different byte lengths can match: the three-byte
// U+212A equals a plain k. Both keys must be used up at the end, or a mere prefix would match.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// An exact match anywhere in the table wins over a folded one earlier in it: with fields id and
// ID, the member ID goes to the second. Null means that no field wants the key.
const Field* findField(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.key == name) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(f.key, name)) return &f;
  }
  return nullptr;
}

// Accepts only plain integer literals: a fraction or an exponent stops
// from_chars early and so fails the whole-text check.
bool parseInt64(std::string_view literal, int64_t& out) {
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, out);
  // A literal outside the int64 range sets ec, so 9223372036854775808 is refused rather than cut
  // down.
  return ec == std::errc() && ptr == end;
}

// "string", "object", or "number 1e3" (long literals cut short).
std::string describe(const Value& v) {
  // Only a number's text goes into the message; of a string, just the type name is shown.
  std::string out(TypeName(v.type()));
  if (v.IsNumber()) {
    constexpr size_t kMaxShown = 32;
    out += ' ';
    if (v.text().size() <= kMaxShown) {
      out += v.text();
    } else {
      out.append(v.text(), 0, kMaxShown);
      out += "...";
    }
  }
  return out;
}

// Copies members into the variables that the fields point at. A mismatch leaves its variable
// untouched and is remembered, while decoding goes on, so the remaining fields are still filled
// and only the first problem is reported.
class Decoder {
 public:
  void DecodeMembers(const Value::Object& members,
                     std::span<const Field> fields, std::string_view path) {
    for (const Value::Member& m : members) {
      const Field* f = findField(fields, m.first);
      // Unknown keys are ignored, and null leaves the variable with the value it had. When a key
      // comes twice, the later member overwrites the earlier one if its type fits.
      if (f == nullptr || m.second.IsNull()) continue;
      store(*f, m.second, path);
    }
  }

  Error TakeError() { return std::move(first_); }

 private:
  void store(const Field& f, const Value& v, std::string_view path) {
    if (int64_t* const* target = std::get_if<int64_t*>(&f.target)) {
      int64_t n;
      if (v.IsNumber() && parseInt64(v.text(), n)) {
        **target = n;
      } else {
        fail(path, f.key, "int64", v);
      }
    } else if (bool* const* target = std::get_if<bool*>(&f.target)) {
      if (v.IsBool()) {
        **target = v.boolean();
      } else {
        fail(path, f.key, "bool", v);
      }
    } else if (std::string* const* target =
                   std::get_if<std::string*>(&f.target)) {
      if (v.IsString()) {
        **target = v.text();
      } else {
        fail(path, f.key, "string", v);
      }
    } else {
      // std::get throws for any other alternative, so a new kind of target needs its own branch
      // above this one.
      const NestedFields& nested = std::get<NestedFields>(f.target);
      if (v.IsObject()) {
        // For a field port inside pipe, the inner path is "pipe." and an error names pipe.port.
        std::string inner(path);
        inner += f.key;
        inner += '.';
        DecodeMembers(v.members(), {nested.fields, nested.size}, inner);
      } else {
        fail(path, f.key, "object", v);
      }
    }
  }

  void fail(std::string_view path, std::string_view key, std::string_view want,
            const Value& got) {
    if (first_) return;
    first_ = Error::Msg("cannot decode " + describe(got) + " into field \"" +
                        std::string(path) + std::string(key) + "\" of type " +
                        std::string(want));
  }

  Error first_;
};

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.data_ = b;
  return v;
}

// The literal is not checked here and AppendValue writes it unchanged, so it must already be a
// valid JSON number.
Value Value::Number(std::string literal) {
  Value v;
  v.type_ = Type::kNumber;
  v.data_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.data_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.type_ = Type::kArray;
  v.data_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.type_ = Type::kObject;
  v.data_ = std::move(members);
  return v;
}

Value::Value(Value&& other) noexcept
    : type_(other.type_), data_(std::move(other.data_)) {
  // A moved-from variant stays on its old alternative, so both members are reset to make the
  // source a consistent null.
  other.type_ = Type::kNull;
  other.data_ = std::monostate();
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old contents go out with `old`, through the non-recursive
    // destructor.
    Value old(std::move(*this));
    type_ = other.type_;
    data_ = std::move(other.data_);
    other.type_ = Type::kNull;
    other.data_ = std::monostate();
  }
  return *this;
}

// Takes the tree apart with a list on the heap. Each value popped hands its own containers to the
// list before it is destroyed, so its destructor finds nothing nested and returns at once. Letting
// the members destroy themselves would cost stack for every level of nesting.
Value::~Value() {
  if (!hasNestedContainer(*this)) return;
  std::vector<Value> pending;
  moveChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    moveChildren(v, pending);
  }
}

bool Value::boolean() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

// Serves strings and numbers alike, as both keep a std::string, and only type_ tells "5" from 5.
// Other types give a shared empty string, so the reference is valid in every case.
const std::string& Value::text() const {
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : kEmpty;
}

const Value::Array& Value::items() const {
  static const Array kEmpty;
  const Array* a = std::get_if<Array>(&data_);
  return a != nullptr ? *a : kEmpty;
}

const Value::Object& Value::members() const {
  static const Object kEmpty;
  const Object* o = std::get_if<Object>(&data_);
  return o != nullptr ? *o : kEmpty;
}

// A value of another type first becomes an empty array and loses what it held. The const overload
// leaves the value alone and returns a shared empty array instead.
Value::Array& Value::items() {
  if (type_ != Type::kArray) *this = MakeArray({});
  return std::get<Array>(data_);
}

Value::Object& Value::members() {
  if (type_ != Type::kObject) *this = MakeObject({});
  return std::get<Object>(data_);
}

std::string_view TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "unknown";
}

// The tree holds copies of its strings and number literals, so `text` has to last only for this
// call.
Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

// An error does not mean that nothing was stored: fields that fit have been filled, before and
// after the one that failed.
Error DecodeObject(const Value& v, std::span<const Field> fields,
                   std::string_view context) {
  Error err;
  if (!v.IsObject()) {
    err = Error::Msg("cannot decode " + describe(v) + " into an object");
  } else {
    Decoder decoder;
    decoder.DecodeMembers(v.members(), fields, "");
    err = decoder.TakeError();
  }
  return context.empty() ? err : err.Wrap(context);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        flush();
        // Written as an ASCII escape, which the parser decodes to the same U+FFFD that it puts in
        // place of bad bytes itself.
        out += "\\ufffd";
        run = ++i;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // U+2028 and U+2029 end lines in some script parsers.
        flush();
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        run = i += 3;
      } else {
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' &&
        c != '&') {
      ++i;
      continue;
    }
    flush();
    // The slash is in the table for the parser's sake: the test above copies it unescaped, so it
    // never gets here.
    const size_t letter = kEscapedBytes.find(static_cast<char>(c));
    if (letter != kEscapedBytes.npos) {
      out += '\\';
      out += kEscapeLetters[letter];
    } else {
      out += "\\u00";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

// `next` is the value to write now, or null when one has just been finished and its container has
// to move on. The stack points into the tree of `v`, which must not change during the call.
void AppendValue(std::string& out, const Value& v) {
  // Containers being written, with the index of the child written last; an
  // explicit stack keeps deep trees off the call stack.
  struct Cursor {
    const Value* container;
    size_t index;
  };
  std::vector<Cursor> stack;
  const Value* next = &v;
  for (;;) {
    if (next != nullptr) {
      const Value& cur = *next;
      next = nullptr;
      switch (cur.type()) {
        case Value::Type::kNull:
          out += "null";
          break;
        case Value::Type::kBool:
          out += cur.boolean() ? "true" : "false";
          break;
        case Value::Type::kNumber:
          out += cur.text();
          break;
        case Value::Type::kString:
          AppendQuoted(out, cur.text());
          break;
        case Value::Type::kArray:
          if (cur.items().empty()) {
            out += "[]";
            break;
          }
          out += '[';
          stack.push_back({&cur, 0});
          next = &cur.items()[0];
          continue;
        case Value::Type::kObject:
          if (cur.members().empty()) {
            out += "{}";
            break;
          }
          out += '{';
          stack.push_back({&cur, 0});
          AppendQuoted(out, cur.members()[0].first);
          out += ':';
          next = &cur.members()[0].second;
          continue;
      }
    }
    // A value is complete: move on in the innermost open container.
    if (stack.empty()) return;
    Cursor& top = stack.back();
    ++top.index;
    if (top.container->IsArray()) {
      const Value::Array& items = top.container->items();
      if (top.index < items.size()) {
        out += ',';
        next = &items[top.index];
        continue;
      }
      out += ']';
    } else {
      const Value::Object& members = top.container->members();
      if (top.index < members.size()) {
        out += ',';
        AppendQuoted(out, members[top.index].first);
        out += ':';
        next = &members[top.index].second;
        continue;
      }
      out += '}';
    }
    // `next` is still null, so the container just closed counts as a finished value and the next
    // turn advances its parent.
    stack.pop_back();
  }
}

// Each member starts here, which puts a comma before all but the first. Repeated keys are not
// detected and would be written twice.
void ObjectWriter::appendKey(std::string_view key) {
  if (!empty_) out_ += ',';
  empty_ = false;
  AppendQuoted(out_, key);
  out_ += ':';
}

void ObjectWriter::Int(std::string_view key, int64_t value) {
  appendKey(key);
  // The longest int64, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, end);
}

void ObjectWriter::Bool(std::string_view key, bool value) {
  appendKey(key);
  out_ += value ? "true" : "false";
}

void ObjectWriter::String(std::string_view key, std::string_view value) {
  appendKey(key);
  AppendQuoted(out_, value);
}

void ObjectWriter::Null(std::string_view key) {
  appendKey(key);
  out_ += "null";
}

// Closes the object and moves its text out, so this must be the last call on the writer.
std::string ObjectWriter::Take() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace zorvane::json
