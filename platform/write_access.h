#ifndef ZORVANE_PLATFORM_WRITE_ACCESS_H_
#define ZORVANE_PLATFORM_WRITE_ACCESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// Checks that only the machine's administrators can change the file or
// directory `path` (its content, its entries, its name's target or its
// permissions), for files whose content the Core trusts.
//
// POSIX: `path` is no symbolic link, belongs to root or to this process's
// effective user (who could replace the Core's own files anyway), and
// neither its group nor others may write it.
// Windows: `path` is no reparse point, its owner is trusted, there is a
// DACL, and no allow entry that applies to `path` itself gives a right of
// kWriteTypeRights to anyone but SYSTEM, Administrators, TrustedInstaller
// (the system's servicing account, which only administrators control) or
// this process's user.
//
// Success, or an error "PATH: WHY" saying who else can change it ("owned by
// uid 1000", "writable by group or others (mode 0777)", "a symbolic link",
// "S-1-5-32-545 may change it"); a failure to look reads "stat PATH: ...".
Error CheckOnlyAdministratorsCanChange(const std::string& path);

// The Windows decision, apart from the system calls so that a table tests
// it on every platform. SIDs in their string form ("S-1-5-18").
struct AccessEntry {
  std::string sid;
  bool allow = true;  // an allow entry; a deny entry only takes rights away
  uint32_t mask = 0;
  bool inherit_only = false;  // applies to what is created inside only
};

struct ObjectSecurity {
  std::string owner_sid;
  bool has_dacl = true;  // no DACL at all lets everyone do everything
  std::vector<AccessEntry> entries;
};

// The rights that change a file or a directory's entries, or who may:
// write and append data (add a file or a directory), delete a child, delete,
// write the DACL, take ownership, and the generic rights that hold them.
// Attributes and extended attributes are left out: they change no content.
inline constexpr uint32_t kWriteTypeRights =
    0x00000002 | 0x00000004 | 0x00000040 | 0x00010000 | 0x00040000 |
    0x00080000 | 0x10000000 | 0x40000000;

// Why someone besides the trusted accounts and `self_sid` can change the
// object ("owned by SID", "no DACL", "SID may change it"); empty when no one
// can.
std::string FindUntrustedWriter(const ObjectSecurity& security,
                                std::string_view self_sid);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WRITE_ACCESS_H_
