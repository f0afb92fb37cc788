// The metrics file of a real Core, read by Debian's node_exporter through
// its textfile collector as the package sets it up: a link to the file in
// the collector's directory. The Core runs the demo Command in a scratch
// base directory; node_exporter listens on a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "core/metrics/prometheus_file.h"
#include "core/supervision/update_record.h"
#include "platform/file.h"
#include "platform/process_table.h"
#include "tests/support/program_runner.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace zorvane {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// A descriptor closed when it goes.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A loopback port the system had free a moment ago. Another program may
// take it before node_exporter does: the caller tries again with another.
uint16_t FreePort() {
  Socket s;
  sockaddr_in addr = Loopback(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 0;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The body of GET /metrics, or none when nothing answers.
std::optional<std::string> Scrape(uint16_t port) {
  Socket s;
  sockaddr_in addr = Loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  const std::string request =
      "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n"
      "Accept: text/plain\r\n\r\n";
  if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string response;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  if (response.rfind("HTTP/1.0 200", 0) != 0 &&
      response.rfind("HTTP/1.1 200", 0) != 0) {
    return std::nullopt;
  }
  const size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

// The samples of an exposition, by series, with their values as numbers
// (node_exporter writes large ones in exponent form).
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

class NodeExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists(kNodeExporter)) {
      GTEST_SKIP() << kNodeExporter
                   << " is not installed (Debian: prometheus-node-exporter)";
    }
    core_path_ = InstallProgram(ZV_CORE_EXE, base_.path(), "zorvane-core");
    InstallProgram(ZV_COMMAND_DEMO_EXE, base_.path(), "zorvane-command");
  }

  void TearDown() override {
    if (exporter_) {
      exporter_->Terminate().Ignore();
      exporter_->WaitFor(seconds(10)).error().Ignore();
    }
    if (core_) {
      core_->Terminate().Ignore();
      core_->WaitFor(seconds(10)).error().Ignore();
    }
    NewSystemProcessTable()->KillAllByImage("zorvane-command").Ignore();
  }

  std::string MetricsText() const {
    return base_.Exists(kMetricsFileName) ? base_.ReadFile(kMetricsFileName)
                                          : "";
  }

  // Starts node_exporter with only its textfile collector, reading
  // `textfile_dir`, and returns its port once it answers; 0 when it never
  // did.
  uint16_t StartNodeExporter(const std::string& textfile_dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint16_t port = FreePort();
      if (port == 0) continue;
      exporter_ = StartProgram(
          kNodeExporter,
          {"--web.listen-address=127.0.0.1:" + std::to_string(port),
           "--collector.disable-defaults", "--collector.textfile",
           "--collector.textfile.directory=" + textfile_dir});
      if (!exporter_) return 0;
      // It answers, or it ended (the port was taken meanwhile).
      WaitUntil([&] { return Scrape(port) || exporter_->HasExited(); },
                seconds(20));
      if (!exporter_->HasExited()) return port;
    }
    return 0;
  }

  ScratchDir base_;
  // The collector's directory, as /var/lib/prometheus/node-exporter is.
  ScratchDir textfiles_;
  std::string core_path_;
  std::unique_ptr<Process> core_;
  std::unique_ptr<Process> exporter_;
};

TEST_F(NodeExporterTest, ScrapesTheCoresFileWithoutError) {
  // A history whose last update was rolled back, with versions that need
  // every escape.
  UpdateRecord update;
  update.Id = 3;
  update.FromVersion = "1.0 \"beta\"";
  update.ToVersion = "C:\\2.0\nrc";
  update.Outcome = UpdateOutcome::kRolledBack;
  base_.WriteFile("core-updates.json", EncodeUpdateHistory({update}));

  core_ = StartProgram(core_path_, {"-m", "svc"});
  ASSERT_NE(core_, nullptr);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return MetricsText().find("\nzorvane_command_up 1\n") !=
               std::string::npos;
      },
      seconds(30)))
      << MetricsText();

  std::filesystem::create_symlink(
      base_.Path(kMetricsFileName),
      JoinPath(textfiles_.path(), kMetricsFileName));
  const uint16_t port = StartNodeExporter(textfiles_.path());
  ASSERT_NE(port, 0) << "node_exporter did not answer";

  std::optional<std::string> body = Scrape(port);
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  EXPECT_THAT(*body, Not(HasSubstr("\nnode_textfile_scrape_error 1\n")));

  const std::map<std::string, double> ours = Samples(MetricsText());
  const std::map<std::string, double> scraped = Samples(*body);
  const auto scraped_value = [&](const std::string& series) {
    auto it = scraped.find(series);
    return it == scraped.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(scraped_value("zorvane_command_up"), 1);
  EXPECT_EQ(scraped_value("zorvane_core_epoch"), 1);
  const double pid = scraped_value("zorvane_command_pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "no Command runs";
  EXPECT_EQ(scraped_value("zorvane_core_pid"), core_->pid());
  EXPECT_EQ(scraped_value("zorvane_command_gave_up"), 0);
  EXPECT_EQ(scraped_value("zorvane_command_start_time_seconds"),
            ours.at("zorvane_command_start_time_seconds"));
  // node_exporter orders the labels by name; the values come back whole.
  EXPECT_EQ(scraped_value("zorvane_update_last_outcome{from_version=\"1.0 "
                          "\\\"beta\\\"\",kind=\"command\",outcome=\"rolled_"
                          "back\",to_version=\"C:\\\\2.0\\nrc\"}"),
            1)
      << *body;
  EXPECT_EQ(scraped_value("zorvane_updates_recorded{outcome=\"rolled_back\"}"),
            1);

  // Every sample of the file is served with its value.
  int served = 0;
  for (const auto& [series, value] : ours) {
    if (series.find('{') != std::string::npos) continue;
    EXPECT_EQ(scraped_value(series), value) << series;
    ++served;
  }
  EXPECT_GT(served, 10);
}

}  // namespace
}  // namespace zorvane
