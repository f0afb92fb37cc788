// Saves the Core's state record in a tight loop until it is killed. Each
// round takes the next epoch and records a Command that carries it, so every
// complete record has core_epoch == command.pid == command.epoch and version
// "v<epoch>". The loop starts from the record on disk; one byte on standard
// output says the record is loaded and the saves begin.
//
//   state-saver DIR

#include <cstdint>
#include <string>

#include "core/state/state_manager.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using zorvane::Error;
  if (argc != 2) {
    zorvane::WriteStderr("usage: state-saver DIR\n");
    return 2;
  }
  zorvane::StateManager state(argv[1], zorvane::RealClock());
  if (Error err = state.Load()) {
    zorvane::WriteStderr("state-saver: " + err.message() + "\n");
    return 1;
  }
  zorvane::WriteStdout("r");
  for (;;) {
    const int64_t epoch = state.IncrementEpoch();
    std::string version(1, 'v');
    version += std::to_string(epoch);
    state.SetCommand(epoch, epoch, version);
    if (Error err = state.Save()) {
      zorvane::WriteStderr("state-saver: " + err.message() + "\n");
      return 1;
    }
  }
}
