// Feeds arbitrary bytes to the reader of /proc/PID/stat lines that the Linux
// process table decides by, and builds well-formed lines from the same bytes.
// Checks that no line crashes it, that what it reads lies where the line
// says, and that a well-formed line gives back the fields it was built from.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/proc_stat.h"

namespace {

using zorvane::ParseProcStat;
using zorvane::ProcStat;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

void CheckAnyLine(std::string_view line) {
  std::optional<ProcStat> stat = ParseProcStat(line);
  if (!stat) return;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  Check(open != std::string_view::npos && close != std::string_view::npos &&
            open < close,
        "a read line has its comm in parentheses");
  Check(line.substr(open + 1, close - open - 1) == stat->comm,
        "the comm runs from the first '(' to the last ')'");
  Check(stat->state != ' ', "the state is a field of its own");
}

// A line as the kernel writes it, from fields the input chooses.
void CheckBuiltLine(FuzzedDataProvider& data) {
  static constexpr char kStates[] = "RSDZTtXxKWPI";
  const char state =
      kStates[data.ConsumeIntegralInRange<size_t>(0, sizeof kStates - 2)];
  const int32_t pid = data.ConsumeIntegralInRange<int32_t>(1, 4194304);
  const int32_t ppid = data.ConsumeIntegralInRange<int32_t>(0, 4194304);
  const int32_t tty = data.ConsumeIntegral<int32_t>();
  const int32_t tpgid = data.ConsumeIntegralInRange<int32_t>(-1, 4194304);
  const unsigned long flags = data.ConsumeIntegral<unsigned long>();
  const size_t tail_fields = data.ConsumeIntegralInRange<size_t>(0, 44);
  // Any bytes: a program chooses its own name, blanks and parentheses too.
  const std::string comm = data.ConsumeRandomLengthString(64);

  std::string line = std::to_string(pid) + " (" + comm + ") " + state + " " +
                     std::to_string(ppid) + " " + std::to_string(pid) + " " +
                     std::to_string(pid) + " " + std::to_string(tty) + " " +
                     std::to_string(tpgid) + " " + std::to_string(flags);
  for (size_t i = 0; i < tail_fields; ++i) line += " " + std::to_string(i);
  if (tail_fields > 0) line += "\n";

  std::optional<ProcStat> stat = ParseProcStat(line);
  Check(stat.has_value(), "a well-formed line is read");
  Check(stat->comm == comm, "the comm comes back");
  Check(stat->state == state, "the state comes back");
  Check(stat->flags == flags, "the flags come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnyLine(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  CheckBuiltLine(provider);
  return 0;
}
