#ifndef ZORVANE_CORE_ENTRY_OPTIONS_H_
#define ZORVANE_CORE_ENTRY_OPTIONS_H_

#include <string>
#include <vector>

namespace zorvane {

// The command line's options.
struct Options {
  bool version = false;
  std::string mode;          // -m
  std::string log = "INFO";  // -log
  // -protect-folder, with -m install: gives the base directory a protected
  // ACL before the install checks it. An addition to the original options.
  bool protect_folder = false;
  // -purge, with -m uninstall: also deletes the Core's state and logs. An
  // addition to the original options.
  bool purge = false;
};

// What parsing asks the caller to do.
struct ParseOutcome {
  enum class Action {
    kRun,        // options parsed; carry on
    kHelp,       // -h or -help: `diagnostics` holds the option list; exit 0
    kMalformed,  // `diagnostics` holds the problem and the option list; exit 2
  };
  Action action = Action::kRun;
  Options options;
  // Text for standard error.
  std::string diagnostics;
};

// Parses the arguments that follow the program name with the single-dash
// syntax: "-name value", "-name=value", two dashes accepted as one, a
// boolean set by its name alone or joined by "=" to its value. Parsing stops
// at the first argument that is not an option, or after "--"; the rest is
// ignored. `program` is the program path as typed, for the option list.
ParseOutcome ParseOptions(const std::string& program,
                          const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per option, in name order.
std::string OptionList(const std::string& program);

}  // namespace zorvane

#endif  // ZORVANE_CORE_ENTRY_OPTIONS_H_
