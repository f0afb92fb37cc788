#ifndef ZORVANE_TESTS_SUPPORT_HELD_FILE_WIN_H_
#define ZORVANE_TESTS_SUPPORT_HELD_FILE_WIN_H_

#if !defined(_WIN32)
#error "Windows only"
#endif

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/win/win_util.h"

namespace zorvane {

// Another program's handle on a file, opened for reading with the given
// sharing. It can let go on a thread of its own after a delay.
class HeldFile {
 public:
  HeldFile(const std::string& path, DWORD share)
      : handle_(::CreateFileW(Widen(path).c_str(), GENERIC_READ, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_TRUE(handle_.valid()) << LastWinError("open " + path).message();
  }
  ~HeldFile() {
    if (thread_.joinable()) thread_.join();
  }

  // After `delay`, runs `before_release` (while the file is still held) and
  // closes the handle.
  void ReleaseAfter(
      std::chrono::milliseconds delay,
      std::function<void()> before_release = [] {}) {
    thread_ = std::thread([this, delay, before_release] {
      std::this_thread::sleep_for(delay);
      before_release();
      handle_.Reset();
    });
  }
  // Closes the handle now; not together with ReleaseAfter.
  void Release() { handle_.Reset(); }

 private:
  ScopedHandle handle_;
  std::thread thread_;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_HELD_FILE_WIN_H_
