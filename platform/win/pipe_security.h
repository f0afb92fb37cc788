#ifndef ZORVANE_PLATFORM_WIN_PIPE_SECURITY_H_
#define ZORVANE_PLATFORM_WIN_PIPE_SECURITY_H_

#include <windows.h>

#include <memory>

#include "platform/error.h"

namespace zorvane {

// The pipe's security: a protected DACL (nothing inherited) granting full
// access to LocalSystem and BUILTIN\Administrators, and nothing to anyone
// else.
inline constexpr wchar_t kPipeSecuritySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Owns the security descriptor that every instance of the pipe is created
// with.
class PipeSecurity {
 public:
  static Result<PipeSecurity> Create();

  // Attributes pointing at this object's descriptor, handles not inherited;
  // valid while this object lives.
  SECURITY_ATTRIBUTES attributes() const;

 private:
  struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
  };
  explicit PipeSecurity(PSECURITY_DESCRIPTOR descriptor)
      : descriptor_(descriptor) {}

  std::unique_ptr<void, LocalFreer> descriptor_;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_PIPE_SECURITY_H_
