#include <pthread.h>

#include "platform/thread.h"

namespace zorvane {

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zorvane
