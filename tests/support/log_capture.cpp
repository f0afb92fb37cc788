/*
 * Feeds a Logger into a sink that turns each formatted line back into "level: message" and appends
 * it to a list shared with the LogCapture. The queries copy that list under its mutex and search
 * the copy, so the lock is not held while they compare. Sink and capture share ownership of the
 * list, so neither depends on the other being destroyed last.
 */
#include "tests/support/log_capture.h"

namespace zorvane {

// Keeps the raw lines' level and message; the layout itself has its own
// tests, so here the message is read back from it.
class LogCapture::Sink final : public LogSink {
 public:
  explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Error Write(std::string_view line) override {
    // time="..." level=WORD msg=VALUE\n
    size_t level_at = line.find(" level=") + 7;
    // The level ends at a space or, on a line without a msg field, at the line feed; such a line
    // is stored as "info: " with nothing after it.
    size_t level_end = line.find_first_of(" \n", level_at);
    std::string level(line.substr(level_at, level_end - level_at));
    std::string message;
    size_t msg_at = line.find(" msg=", level_end);
    if (msg_at != std::string_view::npos) {
      std::string_view raw = line.substr(msg_at + 5);
      raw.remove_suffix(1);  // line end
      message = Unquote(raw);
    }
    MutexLock lock(shared_->mu);
    shared_->messages.push_back(level + ": " + message);
    return {};
  }

 private:
  // Reverses the quoting of the line layout for the escapes the Core's
  // messages can contain.
  static std::string Unquote(std::string_view raw) {
    // A value that does not start with a quote was written bare and is returned unchanged.
    if (raw.empty() || raw.front() != '"') return std::string(raw);
    raw.remove_prefix(1);
    raw.remove_suffix(1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A backslash in last place has nothing to escape and is kept.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out += raw[i];
        continue;
      }
      char c = raw[++i];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        // Covers \" and \\, which stand for their second character.
        default:
          out += c;
          break;
      }
    }
    return out;
  }

  std::shared_ptr<Shared> shared_;
};

LogCapture::LogCapture(LogLevel level)
    : shared_(std::make_shared<Shared>()),
      logger_(
          std::make_unique<Logger>(level, std::make_unique<Sink>(shared_))) {}

std::vector<std::string> LogCapture::Messages() const {
  MutexLock lock(shared_->mu);
  return shared_->messages;
}

bool LogCapture::Has(const std::string& expected) const {
  return IndexOf(expected) >= 0;
}

int LogCapture::IndexOf(const std::string& expected) const {
  std::vector<std::string> messages = Messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] == expected) return static_cast<int>(i);
  }
  return -1;
}

bool LogCapture::HasPrefix(const std::string& prefix) const {
  for (const std::string& m : Messages()) {
    // Searching backwards from position 0 can match only at the start.
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (const std::string& m : Messages()) out += m + "\n";
  return out;
}

}  // namespace zorvane
