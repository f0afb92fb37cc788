/*
 * Parses the Core's command line against one table of options. ParseOptions splits each argument
 * into a name and a perhaps empty value, looks the name up in the table and stores the value in
 * the matching field. OptionList prints the same table for help and for errors, so a new option
 * needs both a table row and its own branch in ParseOptions.
 */
#include "core/entry/options.h"

#include <string_view>

#include "core/logging/quote.h"

namespace zorvane {
namespace {

enum class Kind { kBool, kText };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view default_text;  // shown when not empty
};

// In name order, as the option list prints them.
constexpr OptionSpec kOptions[] = {
    {"log", Kind::kText, "Log level: DEBUG, INFO, WARN, ERROR", "INFO"},
    {"m", Kind::kText, "Mode: svc, install, uninstall, debug", ""},
    {"protect-folder", Kind::kBool,
     "With -m install: first give the folder an ACL that only SYSTEM and the "
     "Administrators may change",
     ""},
    {"purge", Kind::kBool,
     "With -m uninstall: also delete the Core's state and logs", ""},
    {"version", Kind::kBool, "Print version and exit", ""},
};

// The result points into the constant table and so stays valid for the whole run; null means an
// unknown name.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The boolean words: 1, t, T, TRUE, true, True and their false forms.
bool ParseBool(std::string_view text, bool* value) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return *value = true, true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return *value = false, true;
  }
  return false;
}

}  // namespace

std::string OptionList(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionSpec& spec : kOptions) {
    out += "  -";
    out += spec.name;
    if (spec.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += spec.help;
    if (!spec.default_text.empty()) {
      out += " (default ";
      AppendQuoted(out, spec.default_text);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::string& program,
                          const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // Returns a copy of the outcome. Options parsed before the problem remain in it, so a caller
  // must look at the action first.
  auto fail = [&](std::string problem) {
    outcome.action = ParseOutcome::Action::kMalformed;
    outcome.diagnostics = problem + "\n" + OptionList(program);
    return outcome;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or a plain word ends the parsing: in "-m svc extra -version" the version flag
    // stays false.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Catches forms such as "---m" and "-=svc", which leave no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-log=a=b" gives the name "log" and the value "a=b". The value
    // must be copied out before the name is cut.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        outcome.action = ParseOutcome::Action::kHelp;
        outcome.diagnostics = OptionList(program);
        return outcome;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument. "-purge false" sets purge to true, and the word
    // "false" then ends the parsing.
    if (spec->kind == Kind::kBool) {
      bool flag = true;
      if (has_value && !ParseBool(value, &flag)) {
        return fail("invalid boolean value " + Quoted(value) + " for -" + name +
                    ": parse error");
      }
      if (name == "version") {
        outcome.options.version = flag;
      } else if (name == "purge") {
        outcome.options.purge = flag;
      } else {
        // The last branch takes whatever boolean is left, here protect-folder; another boolean in
        // the table would land here without a branch of its own.
        outcome.options.protect_folder = flag;
      }
      continue;
    }
    if (!has_value) {
      // The next argument is taken whatever it looks like, so "-m -version" sets the mode to
      // "-version". Advancing the index keeps it from being parsed again.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "m") {
      outcome.options.mode = value;
    } else {
      outcome.options.log = value;
    }
  }
  return outcome;
}

}  // namespace zorvane
