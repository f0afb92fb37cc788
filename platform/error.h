#ifndef ZORVANE_PLATFORM_ERROR_H_
#define ZORVANE_PLATFORM_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane {

// What kind of failure an error stands for, where callers must tell them
// apart. Everything else is kOther; the message carries the detail.
enum class ErrorKind {
  kOther,
  kNotFound,       // the file, directory or process does not exist
  kAccessDenied,   // the system refused access
  kAlreadyExists,  // the name is taken
  kTimedOut,
  kClosed,  // the listener or connection was closed
  // Another listener holds the pipe's name: only the listener's claim says so.
  kPipeInUse,
  // The pipe's name is held by a process that is not a Core (Windows): a
  // squatter, whose claim is waited out rather than yielded to.
  kPipeSquatted,
  // The operation took effect, but could not be made durable (a rename done
  // whose directory could not be synced).
  kNotDurable,
};

// An error value, or none. A default-constructed Error means success and
// converts to false. Messages follow one rule: a wrapping error's message is
// its own text, ": ", and the wrapped message.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error Msg(std::string message, ErrorKind kind = ErrorKind::kOther,
                   long system_code = 0) {
    Error e;
    e.failed_ = true;
    e.message_ = std::move(message);
    e.kind_ = kind;
    e.system_code_ = system_code;
    return e;
  }

  // "prefix: message", keeping this error's kind and code as the cause.
  Error Wrap(std::string_view prefix) const {
    if (!failed_) return *this;
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return failed_ && kind_ == kind; }
  // errno on POSIX, GetLastError() on Windows; 0 when the error is our own.
  long system_code() const { return system_code_; }

  // Marks an error as deliberately dropped.
  void Ignore() const {}

 private:
  bool failed_ = false;
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  long system_code_ = 0;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_ERROR_H_
