#ifndef ZORVANE_TESTS_SUPPORT_PROGRAM_RUNNER_H_
#define ZORVANE_TESTS_SUPPORT_PROGRAM_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace zorvane {

struct RunResult {
  int64_t exit_code = -1;
  std::string out;
  std::string err;
};

// StartProcess for the tests' own helpers. Under Wine, CreateProcess now and
// then fails with ERROR_INTERNAL_ERROR when the machine is loaded, before the
// program runs at all; such a start is tried again, twice at most, so that
// the test judges the program and not Wine.
Result<std::unique_ptr<Process>> StartTestProcess(const ProcessSpec& spec);

// Runs a program to its end with its output captured. Fails the test when it
// cannot start or runs longer than `limit` (then it is killed).
RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     std::vector<std::pair<std::string, std::string>> env = {},
                     std::chrono::seconds limit = std::chrono::seconds(60));

// Starts a program with its output captured, for tests that talk to it while
// it runs.
std::unique_ptr<Process> StartProgram(
    const std::string& program, const std::vector<std::string>& args,
    std::vector<std::pair<std::string, std::string>> env = {});

// Copies a built program into `dir` under `name` and returns its path.
std::string InstallProgram(const std::string& built, const std::string& dir,
                           const std::string& name);

}  // namespace zorvane

#endif  // ZORVANE_TESTS_SUPPORT_PROGRAM_RUNNER_H_
