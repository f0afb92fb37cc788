#ifndef ZORVANE_PLATFORM_POSIX_LIBCRYPTO_H_
#define ZORVANE_PLATFORM_POSIX_LIBCRYPTO_H_

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace zorvane {

// libcrypto is loaded at its first use, not with the Core: most Cores never
// hash or verify anything, and loading it costs about 1.4 MB of resident
// memory for the process's whole life. Its headers give the types.
inline constexpr const char* kLibCrypto = "libcrypto.so.3";

// The process's handle on libcrypto, kept loaded for its life; null when it
// cannot be loaded, with "`who`: cannot load ...: why" in `*error`.
inline void* OpenLibCrypto(std::string_view who, std::string* error) {
  void* library = ::dlopen(kLibCrypto, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    *error = std::string(who) + ": cannot load " + kLibCrypto + ": " +
             (why != nullptr ? why : "unknown error");
  }
  return library;
}

// Looks `name` up in `library`; the first name that is missing is the error.
template <typename Fn>
void BindLibCrypto(void* library, std::string_view who, const char* name,
                   Fn* fn, std::string* error) {
  *fn = reinterpret_cast<Fn>(::dlsym(library, name));
  if (*fn == nullptr && error->empty()) {
    *error = std::string(who) + ": " + kLibCrypto + " has no " + name;
  }
}

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_LIBCRYPTO_H_
