/*
 * Gives POSIX code one form for errno failures and a move-only owner for descriptors, where a move
 * empties the source so that two owners never close the same one.
 */
#ifndef ZORVANE_PLATFORM_POSIX_POSIX_ERROR_H_
#define ZORVANE_PLATFORM_POSIX_POSIX_ERROR_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvane {

// An error from an errno value: "context: strerror(err)", with its kind.
Error ErrnoError(std::string_view context, int err);

// Owns a file descriptor.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave -1.
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    // The caller must close the descriptor from here on; the destructor finds -1 and does nothing.
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_POSIX_POSIX_ERROR_H_
