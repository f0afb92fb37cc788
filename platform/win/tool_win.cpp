#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system.h"
#include "platform/win/win_util.h"

namespace zorvane {
namespace {

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    size_t semicolon = list.find(';');
    std::string item(list.substr(0, semicolon));
    list = semicolon == std::string_view::npos ? std::string_view()
                                               : list.substr(semicolon + 1);
    // An entry may be quoted ("C:\Program Files\Tools").
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

bool IsFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try for `tool`: itself when it has an extension, else
// itself with each PATHEXT extension in turn.
std::vector<std::string> NamesToTry(const std::string& tool) {
  if (BaseName(tool).find('.') != std::string::npos) return {tool};
  std::string pathext = GetEnv("PATHEXT");
  std::vector<std::string> names;
  for (std::string ext :
       SplitList(pathext.empty() ? kDefaultPathExt : pathext)) {
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    // Names compare without regard to case; "sc.exe" reads better in
    // a log than "sc.EXE".
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    names.push_back(tool + ext);
  }
  return names;
}

}  // namespace

Result<std::string> FindInPath(const std::string& tool) {
  if (!tool.empty()) {
    std::vector<std::string> names = NamesToTry(tool);
    // A name with a directory or a drive is a path already. The working
    // directory is never searched: a service must not run what lies there.
    if (tool.find_first_of("\\/:") != std::string::npos) {
      for (const std::string& name : names) {
        if (IsFile(name)) return name;
      }
    } else {
      for (const std::string& dir : SplitList(GetEnv("PATH"))) {
        for (const std::string& name : names) {
          std::string candidate = JoinPath(dir, name);
          if (IsFile(candidate)) return candidate;
        }
      }
    }
  }
  return Error::Msg(
      "exec: \"" + tool + "\": executable file not found in %PATH%",
      ErrorKind::kNotFound);
}

Result<std::string> SystemToolPath(const std::string& tool) {
  std::string dir = GetEnv(kSystemToolsDirEnv);
  if (!dir.empty()) {
    if (!IsAbsolutePath(dir)) {
      return Error::Msg(std::string(kSystemToolsDirEnv) + "=" + dir +
                            ": not an absolute path",
                        ErrorKind::kOther);
    }
  } else {
    wchar_t system_dir[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      return LastWinError("GetSystemDirectory");
    }
    dir = Narrow(std::wstring(system_dir, length));
  }
  if (!tool.empty() && tool.find_first_of("\\/:") == std::string::npos) {
    std::string name = tool;
    if (name.find('.') == std::string::npos) name += ".exe";
    std::string candidate = JoinPath(dir, name);
    if (IsFile(candidate)) return candidate;
  }
  return Error::Msg("exec: \"" + tool + "\": not found in " + dir,
                    ErrorKind::kNotFound);
}

}  // namespace zorvane
