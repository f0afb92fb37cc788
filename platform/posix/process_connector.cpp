#include <arpa/inet.h>
#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/posix/posix_error.h"
#include "platform/posix/process_events.h"

namespace zorvane {
namespace {

// Room for the events of a busy stretch between two drains: about 700 bytes
// of kernel memory each. The kernel takes memory only for what is queued.
constexpr int kReceiveBuffer = 4 << 20;
// A drain that keeps finding more stops here and reports an overflow, rather
// than chase a machine that starts processes faster than it reads.
constexpr int kMaxMessagesPerDrain = 1 << 16;

constexpr uint32_t kEventAt = NLMSG_HDRLEN + offsetof(cn_msg, data);
constexpr uint32_t kWhatAt = kEventAt + offsetof(proc_event, what);
constexpr uint32_t kForkChildPidAt =
    kEventAt + offsetof(proc_event, event_data.fork.child_pid);
constexpr uint32_t kForkChildTgidAt =
    kEventAt + offsetof(proc_event, event_data.fork.child_tgid);
constexpr uint32_t kCommTgidAt =
    kEventAt + offsetof(proc_event, event_data.comm.process_tgid);

// Lets through only what Drain reads, so that threads starting and ending,
// and processes ending, never fill the queue: executions, forks of whole
// processes, the probe's name change of this process, and the kernel's
// acknowledgement. Loads read in network byte order.
std::vector<sock_filter> EventFilter(pid_t self) {
  return {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatAt),
      /* 1 */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC),
               11, 0),
      /* 2 */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE),
               10, 0),
      /* 3 */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_COMM), 6,
               0),
      /* 4 */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 0,
               7),
      // A fork: a process when the child leads its own thread group.
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kForkChildTgidAt),
      /* 6 */ BPF_STMT(BPF_ST, 0),
      /* 7 */ BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0),
      /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kForkChildPidAt),
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 3, 2),
      // A name change: only this process's own.
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCommTgidAt),
      /* 11 */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(static_cast<uint32_t>(self)), 1,
               0),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, 0),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
}

class ProcessConnector final : public ProcessEventSource {
 public:
  ~ProcessConnector() override { unsubscribe(); }

  Error Subscribe() override {
    unsubscribe();
    self_ = ::getpid();
    ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         NETLINK_CONNECTOR));
    if (!fd.valid()) return ErrnoError("process connector: socket", errno);
    int size = kReceiveBuffer;
    // Beyond the system's limit only with CAP_NET_ADMIN, which binding to
    // the group needs anyway.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size,
                     sizeof size) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::vector<sock_filter> code = EventFilter(self_);
    sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter,
                     sizeof filter) != 0) {
      return ErrnoError("process connector: filter", errno);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
               sizeof address) != 0) {
      return ErrnoError("process connector: bind", errno);
    }
    if (Error err = sendControl(fd.get(), PROC_CN_MCAST_LISTEN)) return err;
    fd_ = std::move(fd);
    // The kernel ignores a subscriber in another PID namespace without a
    // word; only an event that arrives shows that the reports reach us.
    std::vector<ProcessEvent> ignored;
    if (Drain(&ignored) != DrainOutcome::kComplete) {
      unsubscribe();
      return Error::Msg(
          "process connector: no process events reach this process (not in "
          "the initial PID namespace?)",
          ErrorKind::kAccessDenied);
    }
    return {};
  }

  DrainOutcome Drain(std::vector<ProcessEvent>* events) override {
    if (!fd_.valid()) return DrainOutcome::kLost;
    // Setting this thread's name to the one it has changes nothing but
    // makes the kernel report it: the probe.
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    ::prctl(PR_SET_NAME, name, 0, 0, 0);

    bool probed = false;
    bool overflowed = false;
    alignas(nlmsghdr) char buffer[8192];
    for (int messages = 0; messages < kMaxMessagesPerDrain;) {
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          overflowed = true;
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return DrainOutcome::kLost;
        if (overflowed) return DrainOutcome::kOverflowed;
        return probed ? DrainOutcome::kComplete : DrainOutcome::kLost;
      }
      size_t left = static_cast<size_t>(n);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer);
           NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        ++messages;
        readMessage(header, events, &probed);
      }
    }
    return DrainOutcome::kOverflowed;
  }

 private:
  void readMessage(const nlmsghdr* header, std::vector<ProcessEvent>* events,
                   bool* probed) {
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) {
      return;
    }
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) return;
    cn_msg message;
    std::memcpy(&message, NLMSG_DATA(header), sizeof message);
    if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) return;
    const size_t size = std::min<size_t>(
        message.len, header->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg)));
    proc_event event{};
    std::memcpy(&event,
                static_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg),
                std::min(size, sizeof event));
    switch (event.what) {
      case proc_event::PROC_EVENT_EXEC:
        events->push_back(
            {ProcessEvent::Kind::kExec, event.event_data.exec.process_tgid, 0});
        break;
      case proc_event::PROC_EVENT_FORK:
        if (event.event_data.fork.child_pid ==
            event.event_data.fork.child_tgid) {
          events->push_back({ProcessEvent::Kind::kFork,
                             event.event_data.fork.child_tgid,
                             event.event_data.fork.parent_tgid});
        }
        break;
      case proc_event::PROC_EVENT_COMM:
        if (event.event_data.comm.process_tgid == self_) *probed = true;
        break;
      default:
        break;
    }
  }

  static Error sendControl(int fd, proc_cn_mcast_op op) {
    alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
    header->nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof op;
    char* data = static_cast<char*>(NLMSG_DATA(header));
    std::memcpy(data, &message, sizeof message);
    std::memcpy(data + sizeof message, &op, sizeof op);
    if (::send(fd, buffer, header->nlmsg_len, 0) < 0) {
      return ErrnoError("process connector: subscribe", errno);
    }
    return {};
  }

  void unsubscribe() {
    // The kernel counts its listeners: a subscription is given back.
    if (fd_.valid()) sendControl(fd_.get(), PROC_CN_MCAST_IGNORE).Ignore();
    fd_.Reset();
  }

  ScopedFd fd_;
  pid_t self_ = 0;
};

}  // namespace

std::unique_ptr<ProcessEventSource> NewProcessConnector() {
  return std::make_unique<ProcessConnector>();
}

}  // namespace zorvane
