/*
 * Changes one environment variable for the lifetime of a ScopedEnv and then restores its former
 * value, or its absence. The change is process-wide, so scopes on the same name must end in
 * reverse order.
 */
#include "tests/support/scoped_env.h"

#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include "platform/win/win_util.h"
#else
#include <cstdlib>
#endif

namespace zorvane {
namespace {

std::optional<std::string> Get(const std::string& name) {
#if defined(_WIN32)
  std::wstring wide = Widen(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  // The size asked for includes the terminator, so an empty variable gives 1, not 0.
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  // The second call returns the length without the terminator: "abc" gives 4, then 3.
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  return Narrow(value);
#else
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

void Set(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  ::SetEnvironmentVariableW(Widen(name).c_str(),
                            value ? Widen(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(Get(name_)) {
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

}  // namespace zorvane
