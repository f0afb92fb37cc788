#ifndef ZORVANE_CORE_ENTRY_ENTRY_H_
#define ZORVANE_CORE_ENTRY_ENTRY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvane {

// The modes the entry dispatches to, and the process facilities it uses;
// the program passes the real ones, tests pass their own.
struct EntryEnvironment {
  std::function<std::string()> base_dir;
  std::function<Error(const std::string& base_dir)> run_service;
  // Returns only on failure.
  std::function<Error(const std::string& base_dir, const std::string& level)>
      run_interactive;
  std::function<Error(const std::string& base_dir)> install_service;
  // -m install -protect-folder: protects the base directory, then installs.
  std::function<Error(const std::string& base_dir)>
      protect_folder_and_install_service;
  std::function<Error(const std::string& base_dir)> uninstall_service;
  // -m uninstall -purge: uninstalls, then deletes the state and the logs.
  std::function<Error(const std::string& base_dir)> uninstall_service_and_purge;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs the entry with `argv` (program path first) and returns the exit code:
// 0 success, 1 a failed or unknown mode, 2 a malformed command line.
int RunEntry(const std::vector<std::string>& argv, const EntryEnvironment& env);

// The environment of the real program: the modes of the service host and
// installation, standard output and error, and GetBaseDir.
EntryEnvironment ProcessEntryEnvironment();

// "Zorvane Core VERSION (OS/ARCH)\n".
std::string VersionLine(std::string_view version, std::string_view os,
                        std::string_view arch);
// The usage text with `version` in its place.
std::string UsageText(std::string_view version);

// The directory of the running executable; when its path cannot be had, the
// ProgramFiles directory joined with "ZorvaneAgent" (the relative path
// "ZorvaneAgent" when ProgramFiles is unset or empty).
std::string GetBaseDir();
std::string BaseDirFrom(const Result<std::string>& executable_path,
                        const std::string& program_files);

}  // namespace zorvane

#endif  // ZORVANE_CORE_ENTRY_ENTRY_H_
