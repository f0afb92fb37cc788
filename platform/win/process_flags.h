#ifndef ZORVANE_PLATFORM_WIN_PROCESS_FLAGS_H_
#define ZORVANE_PLATFORM_WIN_PROCESS_FLAGS_H_

#include <windows.h>

#include "platform/process.h"

namespace zorvane {

// The CreateProcess flags for `spec`. A contained child starts suspended (it
// runs once it is in its job) in a process group of its own. One whose
// standard streams are redirected also starts without a console window: it
// has no use for one, and a service has no console to lend, so each child
// would otherwise get a console host of its own.
inline DWORD CreationFlags(const ProcessSpec& spec) {
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (spec.new_process_group || spec.contain) flags |= CREATE_NEW_PROCESS_GROUP;
  if (spec.contain) {
    flags |= CREATE_SUSPENDED;
    if (!spec.inherit_stdio) flags |= CREATE_NO_WINDOW;
  }
  return flags;
}

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_PROCESS_FLAGS_H_
