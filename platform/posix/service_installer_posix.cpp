#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/posix/posix_error.h"
#include "platform/process_table.h"
#include "platform/service_host.h"
#include "platform/service_installer.h"
#include "platform/system.h"

namespace zorvane {

namespace {

constexpr char kDefaultUnitDir[] = "/etc/systemd/system";

std::string UnitDir() {
  std::string dir = GetEnv("ZORVANE_SYSTEMD_UNIT_DIR");
  return dir.empty() ? kDefaultUnitDir : dir;
}

std::string UnitPath(const std::string& name) {
  return JoinPath(UnitDir(), name + ".service");
}

// Whether the service has a unit file: the one Install writes, or, unless
// the unit directory is overridden, one that a package ships.
bool UnitFileExists(const std::string& name) {
  if (FileExists(UnitPath(name))) return true;
  if (!GetEnv("ZORVANE_SYSTEMD_UNIT_DIR").empty()) return false;
  for (const char* dir : {"/lib/systemd/system", "/usr/lib/systemd/system"}) {
    if (FileExists(JoinPath(dir, name + ".service"))) return true;
  }
  return false;
}

// The drop-in of RepairRecoverySettings, in the unit's own drop-in directory.
std::string DropInDir(const std::string& name) { return UnitPath(name) + ".d"; }
std::string RecoveryDropInPath(const std::string& name) {
  return JoinPath(DropInDir(name), "recovery.conf");
}

// What `systemctl show` says of a unit that does not exist.
constexpr char kUnitNotFound[] = "LoadState=not-found\n";

// A word of ExecStart= in double quotes: systemd unescapes backslashes and
// quotes inside them, and expands % specifiers everywhere.
std::string QuoteExecWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string UnitText(const ServiceConfig& config,
                     const std::string& executable) {
  std::string exec = QuoteExecWord(executable);
  for (const std::string& arg : config.arguments) exec += " " + arg;
  return "[Unit]\n"
         "Description=" +
         config.description +
         "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         // A self-update runs the new build in place of the Core (same pid);
         // only if that fails does it exit, with this status, and the new
         // build is started as a success.
         "SuccessExitStatus=" +
         std::to_string(kSelfUpdateExitStatus) +
         "\n"
         "RestartForceExitStatus=" +
         std::to_string(kSelfUpdateExitStatus) +
         "\n"
         // The supervision thread pings every 30 s, under the lock an update
         // holds for seconds at most.
         "WatchdogSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Writes the file whole under a temporary name and renames it into place,
// so systemd never reads half a unit.
Error WriteFileReplacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  Result<File> file = File::Open(temp, File::Mode::kCreateTruncate, 0644);
  if (!file.ok()) return file.error();
  Error err = file->Write(text);
  if (!err) err = file->Sync();
  if (!err) err = file->Close();
  if (err) {
    RemoveFile(temp).Ignore();
    return err;
  }
  return RenameReplace(temp, path);
}

Error Systemctl(const std::vector<std::string>& args,
                std::string* out = nullptr) {
  Error err = RunSystemTool("systemctl", args, out);
  if (!err) return {};
  std::string words = "systemctl";
  for (const std::string& arg : args) words += " " + arg;
  return err.Wrap(words);
}

class SystemdServiceInstaller final : public ServiceInstaller {
 public:
  Error Install(const ServiceConfig& config,
                const std::string& executable) override {
    const std::string unit = UnitPath(config.name);
    if (FileExists(unit)) {
      return Error::Msg("service " + config.name + " already exists",
                        ErrorKind::kAlreadyExists);
    }
    if (Error err = WriteFileReplacing(unit, UnitText(config, executable))) {
      return err;
    }
    Error err = Systemctl({"daemon-reload"});
    if (!err) err = Systemctl({"enable", config.name});
    if (err) {
      RemoveFile(unit).Ignore();
      Systemctl({"daemon-reload"}).Ignore();
    }
    return err;
  }

  Error ConfigureRecoveryActions(const std::string&) override { return {}; }

  void StopAndWait(const std::string& name) override {
    // systemctl stop waits for the unit to stop (TimeoutStopSec).
    Systemctl({"stop", name}).Ignore();
  }

  Error Uninstall(const std::string& name) override {
    const std::string unit = UnitPath(name);
    if (!FileExists(unit)) {
      return Error::Msg("service " + name + " is not installed",
                        ErrorKind::kNotFound);
    }
    if (Error err = Systemctl({"disable", name})) return err;
    if (Error err = RemoveFile(unit)) return err;
    // The repair's drop-in goes with the unit; drop-ins of others stay, and
    // with them their directory.
    if (Error err = RemoveFile(RecoveryDropInPath(name));
        err && !err.Is(ErrorKind::kNotFound)) {
      return err;
    }
    if (::rmdir(DropInDir(name).c_str()) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY) {
      return ErrnoError("remove " + DropInDir(name), errno);
    }
    return Systemctl({"daemon-reload"});
  }

  Result<RecoveryReport> QueryRecoverySettings(
      const std::string& name) override {
    constexpr auto kFormat = RecoveryReportFormat::kSystemdShow;
    // Without a unit file the service is not installed, whether or not
    // systemd runs to say so.
    if (!UnitFileExists(name)) {
      return RecoveryReport{kFormat, kUnitNotFound};
    }
    std::string out;
    if (Error err = Systemctl({"show", name, "-p", "LoadState", "-p", "Restart",
                               "-p", "RestartUSec"},
                              &out)) {
      return err;
    }
    return RecoveryReport{kFormat, std::move(out)};
  }

  Error RepairRecoverySettings(const std::string& name) override {
    if (Error err = MakeDirs(DropInDir(name))) return err;
    if (Error err = WriteFileReplacing(RecoveryDropInPath(name),
                                       "[Service]\n"
                                       "Restart=on-failure\n"
                                       "RestartSec=5\n")) {
      return err;
    }
    return Systemctl({"daemon-reload"});
  }
};

}  // namespace

std::unique_ptr<ServiceInstaller> NewSystemServiceInstaller() {
  return std::make_unique<SystemdServiceInstaller>();
}

}  // namespace zorvane
