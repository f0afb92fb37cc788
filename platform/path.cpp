#include <string>
#include <vector>

#include "platform/file.h"

namespace zorvane {
namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Length of the part of `path` that names a root: "/" on POSIX; a drive
// ("C:"), a drive root ("C:\") or a UNC/device prefix ("\\server\share\",
// "\\.\") on Windows.
size_t RootLength(std::string_view path) {
#if defined(_WIN32)
  if (path.size() >= 2 && path[1] == ':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share\ or \\.\device\ : keep two more elements as the root.
    size_t i = 2;
    for (int parts = 0; parts < 2 && i < path.size(); ++parts) {
      while (i < path.size() && !IsSeparator(path[i])) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  }
#endif
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// Lexical clean-up: single separators, no "." elements, ".." resolved
// against the element before it where there is one.
std::string CleanPath(std::string_view path) {
  size_t root_len = RootLength(path);
  std::string root(path.substr(0, root_len));
  for (char& c : root) {
    if (IsSeparator(c)) c = kPathSeparator;
  }
  bool rooted = !root.empty() && IsSeparator(root.back());
  std::vector<std::string_view> parts;
  size_t i = root_len;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kPathSeparator;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
#if defined(_WIN32)
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return true;
  }
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += kPathSeparator;
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t root_len = RootLength(path);
  size_t end = path.size();
  while (end > root_len && !IsSeparator(path[end - 1])) --end;
  return CleanPath(path.substr(0, end));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

}  // namespace zorvane
