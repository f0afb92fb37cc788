#ifndef ZORVANE_CORE_JSON_H_
#define ZORVANE_CORE_JSON_H_

// A small JSON codec for the state file and the pipe protocol: a strict
// reader producing a Value tree, binding of decoded objects onto records
// through field tables, and a compact writer. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace zorvane::json {

// Deepest nesting of arrays and objects Parse accepts.
inline constexpr int kMaxDepth = 10000;

// A decoded JSON value. Numbers keep their literal text so that callers
// decide how to interpret them. Move-only; destroying a deeply nested tree
// does not recurse.
class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  // Members in input order, duplicates included.
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value Bool(bool b);
  // `literal` is taken as is, not checked against the number grammar.
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value MakeArray(Array items);
  static Value MakeObject(Object members);

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }

  // The boolean; false for any other type.
  bool boolean() const;
  // A string's UTF-8 contents or a number's literal; empty for other types.
  const std::string& text() const;
  // Empty unless an array / an object.
  const Array& items() const;
  const Object& members() const;
  // For building: a value of another type first becomes an empty array /
  // an empty object.
  Array& items();
  Object& members();

 private:
  Type type_ = Type::kNull;
  // bool for kBool, string for kString and kNumber.
  std::variant<std::monostate, bool, std::string, Array, Object> data_;
};

// Names a JSON type as it appears in messages: "null", "number", ...
std::string_view TypeName(Value::Type type);

// Parses exactly one RFC 8259 value surrounded by optional whitespace.
// Invalid UTF-8 in strings and unpaired \u surrogates become U+FFFD, one per
// invalid byte or escape. Any failure here is a syntax error; the message
// names the problem and its byte offset.
Result<Value> Parse(std::string_view text);

struct Field;

// A nested record bound through its own field table.
struct NestedFields {
  const Field* fields = nullptr;
  size_t size = 0;
};

// Binds the member named `key` to a target. Tables are usually local arrays
// built next to the record they fill, pointing into it:
//   const Field command[] = {{"pid", &s.command.pid}};
//   const Field fields[] = {{"epoch", &s.epoch}, {"command", Nested(command)}};
struct Field {
  std::string_view key;
  std::variant<int64_t*, bool*, std::string*, NestedFields> target;
};

inline NestedFields Nested(std::span<const Field> fields) {
  return NestedFields{fields.data(), fields.size()};
}

// Stores the members of object `v` into the targets of `fields`. Each member
// goes to the field whose key equals its name, failing that to the first
// field whose key matches ignoring case (ASCII letters, plus U+017F as 's'
// and U+212A as 'k'); other members are ignored and a later duplicate wins.
// null leaves a field unchanged. int64 fields take numbers written without
// fraction or exponent and within range; strings, bools and nested records
// take only their own JSON type.
//
// Every error returned is a type error; syntax errors come from Parse only.
// A value that is not an object (null included: callers that give null a
// meaning check IsNull() first) is refused and changes nothing. A member of
// the wrong type leaves its field unchanged while the others are still
// stored; the first such error is returned, naming the field by its path
// ("command.pid"). A non-empty `context` prefixes the message.
Error DecodeObject(const Value& v, std::span<const Field> fields,
                   std::string_view context);

// Appends `s` as a quoted JSON string. Besides the mandatory escapes, '<',
// '>', '&', U+2028 and U+2029 are escaped so the output is safe to embed,
// and each byte that is not part of valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Appends `v` in compact form; numbers are written as their literal text.
void AppendValue(std::string& out, const Value& v);

// Writes one compact JSON object, members in call order, no whitespace.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}

  void Int(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);
  void String(std::string_view key, std::string_view value);
  void Null(std::string_view key);

  // Writes a nested object whose members `fill(ObjectWriter&)` adds.
  template <typename Fill>
  void Object(std::string_view key, Fill&& fill) {
    appendKey(key);
    out_ += '{';
    const bool outer_empty = empty_;
    empty_ = true;
    fill(*this);
    empty_ = outer_empty;
    out_ += '}';
  }

  // Closes the object and returns its text; the writer is spent afterwards.
  std::string Take();

 private:
  void appendKey(std::string_view key);

  std::string out_;
  bool empty_ = true;
};

}  // namespace zorvane::json

#endif  // ZORVANE_CORE_JSON_H_
