/*
 * Starts programs for tests and collects their exit code and output. RunProgram builds on
 * StartProgram, which captures both streams and goes through the retrying StartTestProcess.
 * Failures are recorded without ending the test, so callers still get a value: a null process or a
 * RunResult with exit code -1.
 */
#include "tests/support/program_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file.h"

namespace zorvane {

Result<std::unique_ptr<Process>> StartTestProcess(const ProcessSpec& spec) {
  auto process = StartProcess(spec);
#if defined(_WIN32)
  constexpr long kInternalError = 1359;  // ERROR_INTERNAL_ERROR
  // At most three starts in all, 100 ms apart; any other error is returned at once.
  for (int retry = 0; retry < 2 && !process.ok() &&
                      process.error().system_code() == kInternalError;
       ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    process = StartProcess(spec);
  }
#endif
  return process;
}

std::unique_ptr<Process> StartProgram(
    const std::string& program, const std::vector<std::string>& args,
    std::vector<std::pair<std::string, std::string>> env) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  spec.env = std::move(env);
  auto process = StartTestProcess(spec);
  if (!process.ok()) {
    ADD_FAILURE() << "cannot start " << program << ": "
                  << process.error().message();
    return nullptr;
  }
  return std::move(process).value();
}

RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     std::vector<std::pair<std::string, std::string>> env,
                     std::chrono::seconds limit) {
  RunResult result;
  std::unique_ptr<Process> process =
      StartProgram(program, args, std::move(env));
  if (!process) return result;
  auto code = process->WaitFor(limit);
  if (!code.ok()) {
    ADD_FAILURE() << program << " did not end: " << code.error().message();
    // The result of the kill is ignored, since the process may have ended by itself meanwhile. The
    // Wait after it has no limit and comes before the output is taken.
    process->Terminate().Ignore();
    code = process->Wait();
  }
  // -1 here means that even the second wait failed.
  result.exit_code = code.ok() ? *code : -1;
  result.out = process->TakeStdout();
  result.err = process->TakeStderr();
  return result;
}

std::string InstallProgram(const std::string& built, const std::string& dir,
                           const std::string& name) {
  std::string target = JoinPath(dir, name);
  // This overload throws on failure, so a returned path means the copy was made. An existing file
  // of that name is replaced.
  std::filesystem::copy_file(built, target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace zorvane
