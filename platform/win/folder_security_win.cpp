/*
 * Reads and sets the access rules of folders on Windows. ReadFolderChainSecurity gathers, as SDDL
 * text, the owner and DACL of a folder and of its ancestors up to the root, together with the SID
 * of the account this process runs as. ProtectFolder works the other way and turns a fixed SDDL
 * string into an owner and DACL on one folder. SystemAllowsLongPaths stands apart and reads a
 * machine-wide registry value.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folder_security.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

// Everything under the protected folder: the system and the administrators
// have full control, the users may read and run.
constexpr wchar_t kProtectedFolderSddl[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

Result<std::string> ReadSddl(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(
      Widen(path).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
      nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return WinError("stat " + path, code);
  wchar_t* text = nullptr;
  BOOL converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  // Taken before LocalFree, which may overwrite the thread's last error; it means something only
  // when the conversion failed.
  DWORD convert_error = ::GetLastError();
  ::LocalFree(descriptor);
  if (!converted) return WinError("stat " + path, convert_error);
  std::string sddl = Narrow(text);
  ::LocalFree(text);
  return sddl;
}

}  // namespace

Result<FolderChainSecurity> ReadFolderChainSecurity(const std::string& dir) {
  FolderChainSecurity chain;
  chain.path = dir;
  Result<std::string> own = ReadSddl(dir);
  if (!own.ok()) return own.error();
  chain.sddl = std::move(own).value();
  // A SID that cannot be read leaves installer_sid as it was and is not an error, unlike a folder
  // whose descriptor cannot be read.
  std::vector<BYTE> user = TokenUserSid(::GetCurrentProcess());
  wchar_t* user_text = nullptr;
  if (!user.empty() && ::ConvertSidToStringSidW(user.data(), &user_text)) {
    chain.installer_sid = Narrow(user_text);
    ::LocalFree(user_text);
  }
  std::string child = dir;
  // Stops when DirName returns its argument unchanged, as it has to at a root. Parents are stored
  // nearest first: for C:\a\b that is C:\a, then C:\.
  for (std::string parent = DirName(child); parent != child;
       child = parent, parent = DirName(child)) {
    Result<std::string> sddl = ReadSddl(parent);
    if (!sddl.ok()) return sddl.error();
    chain.parents.emplace_back(parent, std::move(sddl).value());
  }
  return chain;
}

Error ProtectFolder(const std::string& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedFolderSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  // Both pointers will point into `descriptor`, so it may be freed only after
  // SetNamedSecurityInfoW has used them.
  PACL dacl = nullptr;
  PSID owner = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  std::wstring path = Widen(dir);
  // Propagates the inheritable entries to what the folder holds.
  DWORD code = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return WinError("protect " + dir, code);
  return {};
}

bool SystemAllowsLongPaths() {
  DWORD value = 0;
  DWORD size = sizeof value;
  // The type filter makes a value that is not a DWORD fail like a missing one, and both count as
  // false.
  LSTATUS status = ::RegGetValueW(
      HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
      L"LongPathsEnabled", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return status == ERROR_SUCCESS && value != 0;
}

}  // namespace zorvane
