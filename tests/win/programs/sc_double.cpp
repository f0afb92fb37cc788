// A stand-in for `sc`, whose `qfailure` fails under Wine. `sc qfailure`
// prints the captured report named by ZV_SC_DOUBLE_REPORT ("in-order",
// "no-restart", "zero-delay", "no-failure-actions"; "fail" exits 1).
// `sc failure` exits 2 when ZV_SC_DOUBLE_FAIL_CONFIG is set, else 0. Every
// call appends its arguments, blank-separated, as one line to the file
// named by ZV_SC_DOUBLE_LOG.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHead[] =
    "[SC] QueryServiceConfig2 SUCCESS\n"
    "\n"
    "SERVICE_NAME: ZorvaneCore\n";

const char* Report(const std::string& which) {
  if (which == "in-order") {
    return "        RESET_PERIOD (in seconds)    : 86400\n"
           "        REBOOT_MESSAGE               : \n"
           "        COMMAND_LINE                 : \n"
           "        FAILURE_ACTIONS              : RESTART -- Delay = 5000 "
           "milliseconds.\n"
           "                                       RESTART -- Delay = 5000 "
           "milliseconds.\n"
           "                                       RESTART -- Delay = 30000 "
           "milliseconds.\n";
  }
  if (which == "no-restart") {
    return "        RESET_PERIOD (in seconds)    : 0\n"
           "        REBOOT_MESSAGE               : \n"
           "        COMMAND_LINE                 : \n";
  }
  if (which == "zero-delay") {
    return "        RESET_PERIOD (in seconds)    : 86400\n"
           "        REBOOT_MESSAGE               : \n"
           "        COMMAND_LINE                 : \n"
           "        FAILURE_ACTIONS              : RESTART -- Delay = 0 "
           "milliseconds.\n";
  }
  if (which == "no-failure-actions") {
    // Restart actions listed without their section name: not a report the
    // Core can judge.
    return "        RESET_PERIOD (in seconds)    : 86400\n"
           "        RESTART -- Delay = 0 milliseconds.\n";
  }
  return nullptr;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  const std::string log = Env("ZV_SC_DOUBLE_LOG");
  if (!log.empty()) {
    if (FILE* f = std::fopen(log.c_str(), "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "qfailure") {
    const char* report = Report(Env("ZV_SC_DOUBLE_REPORT"));
    if (report == nullptr) {
      std::printf("[SC] QueryServiceConfig2 FAILED 1060\n");
      return 1;
    }
    std::printf("%s%s", kHead, report);
    return 0;
  }
  if (verb == "failure") {
    if (!Env("ZV_SC_DOUBLE_FAIL_CONFIG").empty()) {
      std::printf("[SC] ChangeServiceConfig2 FAILED 5\n");
      return 2;
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  return 1;
}
