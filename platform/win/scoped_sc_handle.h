#ifndef ZORVANE_PLATFORM_WIN_SCOPED_SC_HANDLE_H_
#define ZORVANE_PLATFORM_WIN_SCOPED_SC_HANDLE_H_

#include <windows.h>

namespace zorvane {

// Owns a handle to the service control manager or to a service, closed with
// CloseServiceHandle. Null means none.
class ScopedScHandle {
 public:
  ScopedScHandle() = default;
  explicit ScopedScHandle(SC_HANDLE h) : h_(h) {}
  ~ScopedScHandle() { Reset(); }
  ScopedScHandle(ScopedScHandle&& other) noexcept : h_(other.Release()) {}
  ScopedScHandle& operator=(ScopedScHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;

  SC_HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  SC_HANDLE Release() {
    SC_HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(SC_HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_SCOPED_SC_HANDLE_H_
