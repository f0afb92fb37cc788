/*
 * Builds the attribute list that names the handles a child process may inherit. Make asks for the
 * needed size, initializes the list in a buffer of that size, then attaches the handle array. The
 * list lives in one vector and points into the other, so the object has to outlive the process
 * creation that uses it.
 */
#include "platform/win/inherited_handles.h"

#include <utility>

#include "platform/win/win_util.h"

namespace zorvane {

AttributeListCalls RealAttributeListCalls() {
  AttributeListCalls calls;
  calls.initialize = [](LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                        SIZE_T* size) {
    return ::InitializeProcThreadAttributeList(list, count, 0, size);
  };
  calls.set_handle_list = [](LPPROC_THREAD_ATTRIBUTE_LIST list, HANDLE* handles,
                             SIZE_T bytes) {
    return ::UpdateProcThreadAttribute(list, 0,
                                       PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles, bytes, nullptr, nullptr);
  };
  return calls;
}

Result<InheritedHandleList> InheritedHandleList::Make(
    std::vector<HANDLE> handles, const AttributeListCalls& calls) {
  InheritedHandleList list;
  list.handles_ = std::move(handles);
  SIZE_T size = 0;
  // Asking for the size fails with ERROR_INSUFFICIENT_BUFFER by design.
  calls.initialize(nullptr, 1, &size);
  if (size == 0) {
    return LastWinError("InitializeProcThreadAttributeList")
        .Wrap("limit the handles a child inherits");
  }
  list.storage_.resize(size);
  if (!calls.initialize(list.get(), 1, &size)) {
    return LastWinError("InitializeProcThreadAttributeList")
        .Wrap("limit the handles a child inherits");
  }
  // Set between the two calls so that the destructor deletes the list when attaching the handles
  // fails, but leaves a buffer alone that was never initialized.
  list.initialized_ = true;
  if (!calls.set_handle_list(list.get(), list.handles_.data(),
                             list.handles_.size() * sizeof(HANDLE))) {
    return LastWinError("UpdateProcThreadAttribute")
        .Wrap("limit the handles a child inherits");
  }
  return list;
}

// Moving a vector hands over its heap block, so the list and its pointer to the handles stay
// valid. Clearing the source's flag keeps the list from being deleted twice.
InheritedHandleList::InheritedHandleList(InheritedHandleList&& other) noexcept
    : handles_(std::move(other.handles_)),
      storage_(std::move(other.storage_)),
      initialized_(std::exchange(other.initialized_, false)) {}

InheritedHandleList::~InheritedHandleList() {
  if (initialized_) ::DeleteProcThreadAttributeList(get());
}

}  // namespace zorvane
