#ifndef ZORVANE_TESTS_SUPPORT_NO_FREE_DESCRIPTORS_H_
#define ZORVANE_TESTS_SUPPORT_NO_FREE_DESCRIPTORS_H_

#if defined(_WIN32)
#error "POSIX only"
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zorvane {

// While it lives, the process can open no further descriptor (open and dup
// fail with EMFILE): the soft limit is lowered to the lowest free descriptor.
// Descriptors already open keep working, and so do calls that need none, such
// as rename and stat. Keep the scope short: it holds for every thread.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    struct rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~NoFreeDescriptors() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // Whether the limit could be lowered; a test cannot go on without it.
  bool active() const { return active_; }

 private:
  struct rlimit saved_ {};
  bool active_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_NO_FREE_DESCRIPTORS_H_
