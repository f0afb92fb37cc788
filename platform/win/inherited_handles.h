#ifndef ZORVANE_PLATFORM_WIN_INHERITED_HANDLES_H_
#define ZORVANE_PLATFORM_WIN_INHERITED_HANDLES_H_

#include <windows.h>

#include <functional>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// The system calls behind InheritedHandleList; tests replace them to make
// them fail.
struct AttributeListCalls {
  std::function<BOOL(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                     SIZE_T* size)>
      initialize;
  std::function<BOOL(LPPROC_THREAD_ATTRIBUTE_LIST list, HANDLE* handles,
                     SIZE_T bytes)>
      set_handle_list;
};
AttributeListCalls RealAttributeListCalls();

// A process attribute list that limits what a child inherits to the given
// handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Without one a child started
// with inheritance on inherits every inheritable handle of this process:
// the pipes of other children started at the same moment, the Core's own
// output. So a list that cannot be made is an error, and the caller starts
// nothing.
class InheritedHandleList {
 public:
  static Result<InheritedHandleList> Make(
      std::vector<HANDLE> handles,
      const AttributeListCalls& calls = RealAttributeListCalls());

  InheritedHandleList(InheritedHandleList&& other) noexcept;
  InheritedHandleList& operator=(InheritedHandleList&&) = delete;
  InheritedHandleList(const InheritedHandleList&) = delete;
  ~InheritedHandleList();

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  InheritedHandleList() = default;

  std::vector<HANDLE> handles_;  // the list points into it
  std::vector<char> storage_;
  bool initialized_ = false;
};

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_INHERITED_HANDLES_H_
