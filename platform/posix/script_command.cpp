/*
 * Works out from text alone which script an interpreter was given and which program a script's
 * "#!" line asks for. One parser takes a NUL-separated argv, the other a first line. Neither opens
 * a file or keeps state, so a relative script path comes back as it stands.
 */
#include "platform/posix/script_command.h"

#include <vector>

#include "platform/file.h"

namespace zorvane {
namespace {

std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return words;
    text.remove_prefix(begin);
    size_t end = text.find_first_of(" \t");
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return words;
    text.remove_prefix(end);
  }
}

}  // namespace

std::optional<std::string> ScriptPathFromCmdline(std::string_view cmdline) {
  std::vector<std::string_view> args;
  while (!cmdline.empty() && args.size() < 5) {
    size_t end = cmdline.find('\0');
    args.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  // Looks no further than the third argument after argv[0]: "sh", "-e", "/a/run", "x" gives
  // "/a/run" at i = 2. A lone "-" is no option here.
  for (size_t i = 1; i < args.size() && i <= 3; ++i) {
    std::string_view arg = args[i];
    if (arg.size() > 1 && arg[0] == '-') continue;
    if (arg.empty()) return std::nullopt;
    return std::string(arg);
  }
  return std::nullopt;
}

std::optional<Shebang> ParseShebang(std::string_view first_line) {
  if (first_line.substr(0, 2) != "#!") return std::nullopt;
  first_line.remove_prefix(2);
  first_line = first_line.substr(0, first_line.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') {
    first_line.remove_suffix(1);
  }
  std::vector<std::string_view> words = SplitBlanks(first_line);
  // SplitBlanks yields no empty words, so front() has a character to read.
  if (words.empty() || words[0].front() != '/') return std::nullopt;
  Shebang shebang;
  shebang.interpreter = std::string(words[0]);
  if (BaseName(words[0]) == "env") {
    // "#!/usr/bin/env -S A=1 python3 -u" passes over "-S" and "A=1" and stops at "python3".
    for (size_t i = 1; i < words.size(); ++i) {
      // Options, and the variables env sets for the program.
      if (words[i].front() == '-') continue;
      if (words[i].find('=') != std::string_view::npos) continue;
      shebang.env_program = std::string(words[i]);
      break;
    }
    if (shebang.env_program.empty()) return std::nullopt;
  }
  return shebang;
}

}  // namespace zorvane
