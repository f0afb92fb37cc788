// zorvane-core: parses the command line and hands control to a mode.

#include "core/entry/entry.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  return zorvane::RunEntry(zorvane::CommandLineArguments(argc, argv),
                           zorvane::ProcessEntryEnvironment());
}
