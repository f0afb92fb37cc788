// The C interface over CommandClient. Every entry point catches whatever the
// C++ side throws and turns it into a status, and records the outcome for
// zorvane_last_error on the calling thread.

#include "client/zorvane_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "client/command_client.h"
#include "client/update_wait.h"
#include "client/zorvane_client_internal.h"
#include "core/ipc/ipc_message.h"
#include "core/ipc/pipe_protocol.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/shutdown_signal.h"

// Gives C callers handles over a CommandClient, with statuses in place of exceptions. A typical
// call checks its arguments, enters Guarded, counts itself on the handle with CallScope, talks
// through the CommandClient, then copies the outcome out and leaves its error text in a
// thread-local string. The request functions share one path: the input becomes an IPCMessage,
// Exchange sends it, and the trimmed reply line goes to a caller's buffer, a malloc'd string or a
// decoded reply. Stopping is one-way, since nothing here lowers the signal again. Destroy raises
// it, disconnects and waits for the call count to reach zero before it frees the handle.
struct zorvane_client {
  zorvane_client(zorvane::ClientOptions options, zorvane::Clock& clock)
      : version(options.version),
        clock(clock),
        client(std::move(options), clock) {}

  // Must stay declared before client: members are initialised in declaration order, and client's
  // initialiser moves the options this text is copied from. Being const, it can be read by several
  // request threads without a lock.
  const std::string version;  // sent with a typed PING
  // Only a reference, so the clock has to outlive the handle.
  zorvane::Clock& clock;
  // Raised by zorvane_client_stop and by destroy; ends connects and the
  // heartbeat.
  zorvane::ShutdownSignal stop;
  zorvane::CommandClient client;
  // Claimed by an atomic exchange in zorvane_client_run_heartbeat, so of two threads starting a
  // heartbeat together just one gets it.
  std::atomic<bool> heartbeat_running{false};
  // The calls running on the handle, which destroy waits out.
  zorvane::Mutex calls_mu;
  zorvane::CondVar calls_done;
  // calls_mu guards this count alone. It is not held while a call works, so the CommandClient is
  // entered by several threads at once, and by destroy's Disconnect while requests are still
  // running.
  int calls GUARDED_BY(calls_mu) = 0;
};

namespace zorvane {
namespace {

// The far end of a year of milliseconds is as good as forever, and keeps the
// conversion to the clock's ticks far from overflowing.
constexpr long long kForeverMs = 1000LL * 60 * 60 * 24 * 365;

// One text per thread, so a failure on one thread never overwrites what another is about to read.
// zorvane_last_error hands out a pointer into this string, which the next outcome recorded on the
// thread may invalidate.
thread_local std::string t_last_error;

// Has to be noexcept because it runs inside Guarded's catch handlers, where a second exception
// would have nowhere to go.
void record(std::string_view text) noexcept {
  try {
    t_last_error.assign(text);
  } catch (...) {
    t_last_error.clear();  // no memory for the text: better none than stale
  }
}

// The successful end of a call. Helpers that return a bare ZORVANE_OK leave the old text in place,
// so the entry point still has to finish through here to clear it.
zorvane_status Ok() noexcept {
  t_last_error.clear();
  return ZORVANE_OK;
}

zorvane_status Fail(zorvane_status status, std::string_view text) noexcept {
  record(text);
  return status;
}

// Maps the error kinds a C caller can act on to their own status; the rest become
// ZORVANE_ERR_FAILED and differ only by their message. Cancellation is not recognised here:
// callers that pass the stop signal down check it before they come to this mapping.
zorvane_status Fail(const Error& err) noexcept {
  zorvane_status status = ZORVANE_ERR_FAILED;
  switch (err.kind()) {
    case ErrorKind::kNotFound:
      status = ZORVANE_ERR_NOT_FOUND;
      break;
    case ErrorKind::kAccessDenied:
      status = ZORVANE_ERR_ACCESS_DENIED;
      break;
    case ErrorKind::kPipeSquatted:
      status = ZORVANE_ERR_NOT_CORE;
      break;
    case ErrorKind::kTimedOut:
      status = ZORVANE_ERR_TIMED_OUT;
      break;
    case ErrorKind::kClosed:
      status = ZORVANE_ERR_CLOSED;
      break;
    default:
      break;
  }
  return Fail(status, err.message());
}

// A required argument was NULL; `what` says which.
zorvane_status Missing(std::string_view what) noexcept {
  return Fail(ZORVANE_ERR_INVALID_ARGUMENT, what);
}

// Runs `body`, turning anything it throws into a status.
template <typename Body>
zorvane_status Guarded(Body&& body) noexcept {
  // The handlers run from the most derived type to the least: bad_alloc is itself a std::exception
  // and would be reported as ZORVANE_ERR_FAILED if that handler came first. The what() text is
  // copied by record before the exception object goes away.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(ZORVANE_ERR_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(ZORVANE_ERR_FAILED, e.what());
  } catch (...) {
    return Fail(ZORVANE_ERR_FAILED, "unexpected failure");
  }
}

// Counts a call as running on the handle while it lasts.
class CallScope {
 public:
  // Taken before the handle's other members are used, so that destroy sees the call and waits for
  // it. It cannot protect a call that begins after destroy has begun.
  explicit CallScope(zorvane_client& handle) : handle_(handle) {
    MutexLock lock(handle_.calls_mu);
    ++handle_.calls;
  }
  ~CallScope() {
    MutexLock lock(handle_.calls_mu);
    // Notified with the mutex still held: destroy must take the mutex back before it can see zero,
    // so it cannot free the condition variable while NotifyAll is still using it.
    if (--handle_.calls == 0) handle_.calls_done.NotifyAll();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  zorvane_client& handle_;
};

// The reply line as handed to the caller: without its line end.
std::string_view Trimmed(const std::string& line) {
  // A view into `line`, valid only as long as that string lives; Exchange copies it at once. At
  // most one line feed and then one carriage return come off, so "OK\r\n" and "OK\n" both give
  // "OK".
  std::string_view text = line;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Reports the whole length first, then copies what fits. By now the Core has already answered, so
// ZORVANE_ERR_TRUNCATED does not mean the request was not carried out, and calling again with a
// larger buffer sends it a second time.
zorvane_status CopyReply(std::string_view text, char* reply, size_t reply_size,
                         size_t* reply_len) {
  if (reply_len != nullptr) *reply_len = text.size();
  // Strictly less, to leave a byte for the terminator. A reply of 5 bytes needs a buffer of 6;
  // with a buffer of 5, the first 4 bytes are copied, reply[4] is the terminator, and *reply_len
  // still says 5. A size of 0 never fits, not even for an empty reply.
  if (text.size() < reply_size) {
    std::memcpy(reply, text.data(), text.size());
    reply[text.size()] = '\0';
    return Ok();
  }
  if (reply_size > 0) {
    std::memcpy(reply, text.data(), reply_size - 1);
    reply[reply_size - 1] = '\0';
  }
  return Fail(ZORVANE_ERR_TRUNCATED, "a reply of " +
                                         std::to_string(text.size()) +
                                         " bytes does not fit a buffer of " +
                                         std::to_string(reply_size));
}

// Checks the caller's reply buffer before anything is sent, and clears it.
zorvane_status CheckReplyBuffer(char* reply, size_t reply_size,
                                size_t* reply_len) {
  // Length and buffer are reset up front, so a request that fails later leaves 0 and "" instead of
  // the previous reply.
  if (reply_len != nullptr) *reply_len = 0;
  if (reply == nullptr && reply_size > 0) {
    return Fail(
        ZORVANE_ERR_INVALID_ARGUMENT,
        "reply is NULL with a reply_size of " + std::to_string(reply_size));
  }
  if (reply_size > 0) reply[0] = '\0';
  return ZORVANE_OK;
}

// Sends `request` and hands back the reply line, trimmed, in `text`. Counts
// as a call on the handle while it runs.
zorvane_status Exchange(zorvane_client& handle, const IPCMessage& request,
                        std::string* text) {
  // Covers just the exchange on the connection; what follows works on the copied text and no
  // longer needs the handle. The stop signal is not consulted, so a request can still succeed
  // after zorvane_client_stop.
  CallScope call(handle);
  Result<std::string> line = handle.client.RequestLine(request);
  if (!line.ok()) return Fail(line.error());
  *text = std::string(Trimmed(*line));
  return ZORVANE_OK;
}

// Decodes the caller's text into a message instead of passing it through, so bad input is refused
// before it reaches the connection. `request` is written only once the checks have passed.
zorvane_status ParseRequest(const char* request_json, IPCMessage* request) {
  if (request_json == nullptr) return Missing("request_json is NULL");
  Result<IPCMessage> decoded = DecodeIPCMessage(request_json);
  if (!decoded.ok()) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT,
                "request_json: " + decoded.error().message());
  }
  if (decoded->Type.empty()) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT, "request_json: no type");
  }
  *request = std::move(decoded).value();
  // The decoder reads a CORE_STATUS line as a reply, with details; a request
  // has none to send.
  request->Details.reset();
  return ZORVANE_OK;
}

// Sends the request line `request_json` on `client` and hands back the
// reply line, trimmed, in `text`.
zorvane_status ExchangeLine(zorvane_client* client, const char* request_json,
                            std::string* text) {
  if (client == nullptr) return Missing("client is NULL");
  IPCMessage request;
  // ZORVANE_OK is 0, so the condition holds only for a failure, whose text has already been
  // recorded.
  if (zorvane_status bad = ParseRequest(request_json, &request)) return bad;
  return Exchange(*client, request, text);
}

// Takes an int because a binding may pass a value outside the enum. Such a value, 6 for instance,
// matches no case and falls through to nullptr, which ExchangeTyped reports as an unknown request
// type. A new request type needs a case here.
const char* TypeText(int type) {
  switch (type) {
    case ZORVANE_REQUEST_PING:
      return "PING";
    case ZORVANE_REQUEST_STATUS:
      return "STATUS";
    case ZORVANE_REQUEST_CORE_STATUS:
      return "CORE_STATUS";
    case ZORVANE_REQUEST_APPLY_UPDATE:
      return "APPLY_UPDATE";
    case ZORVANE_REQUEST_CORE_UPDATE:
      return "CORE_UPDATE";
    case ZORVANE_REQUEST_CLEAR_DISTRESS:
      return "CLEAR_DISTRESS";
  }
  return nullptr;
}

// Sends the typed request `type` with `path` and `expected_hash` (each
// when given) and hands back the reply line, trimmed, in `text`.
zorvane_status ExchangeTyped(zorvane_client* client, int type, const char* path,
                             const char* expected_hash, std::string* text) {
  if (client == nullptr) return Missing("client is NULL");
  const char* type_text = TypeText(type);
  if (type_text == nullptr) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT,
                "unknown request type " + std::to_string(type));
  }
  IPCMessage request;
  request.Type = type_text;
  if (type == ZORVANE_REQUEST_PING) request.Version = client->version;
  if (path != nullptr) request.Path = path;
  if (expected_hash != nullptr) request.ExpectedHash = expected_hash;
  return Exchange(*client, request, text);
}

}  // namespace

// Lets code outside the unnamed namespace set this thread's error text by the same rules. With
// ZORVANE_OK, `text` is ignored and the old error cleared.
zorvane_status RecordOutcome(zorvane_status status,
                             std::string_view text) noexcept {
  if (status == ZORVANE_OK) return Ok();
  return Fail(status, text);
}

zorvane_status NewClientHandle(ClientOptions options, Clock& clock,
                               zorvane_client** out) noexcept {
  if (out == nullptr) return Missing("out is NULL");
  *out = nullptr;
  // *out is assigned only after the constructor has finished, so if it throws, the caller keeps
  // the NULL stored above.
  return Guarded([&] {
    *out = new zorvane_client(std::move(options), clock);
    return Ok();
  });
}

}  // namespace zorvane

using zorvane::CallScope;
using zorvane::Fail;
using zorvane::Guarded;
using zorvane::Missing;
using zorvane::Ok;

extern "C" {

zorvane_status zorvane_client_create(const char* pipe_name, long core_pid,
                                     const char* version,
                                     zorvane_client** out) {
  if (out == nullptr) return Missing("out is NULL");
  *out = nullptr;
  if (core_pid < 0) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT,
                "core_pid " + std::to_string(core_pid) + " is negative");
  }
  return Guarded([&] {
    zorvane::ClientOptions options;
    // NULL and "" both leave the pipe name that ClientOptions starts with.
    if (pipe_name != nullptr && *pipe_name != '\0') {
      options.pipe_name = pipe_name;
    }
    options.core_pid = core_pid;
    if (version != nullptr) options.version = version;
    return zorvane::NewClientHandle(std::move(options), zorvane::RealClock(),
                                    out);
  });
}

void zorvane_client_destroy(zorvane_client* client) {
  if (client == nullptr) return;
  zorvane::Guarded([&] {
    // Raised before the disconnect, so that a connect or heartbeat losing its connection finds the
    // stop already set and has no reason to dial again.
    client->stop.Raise();
    client->client.Disconnect();
    {
      // The lock has its own block because the mutex is a member of the handle: it must be
      // released before the delete, or the unlock would touch freed memory.
      zorvane::MutexLock lock(client->calls_mu);
      client->calls_done.Wait(
          client->calls_mu,
          [&]() REQUIRES(client->calls_mu) { return client->calls == 0; });
    }
    delete client;
    return Ok();
  });
}

zorvane_status zorvane_client_connect(zorvane_client* client, long timeout_ms) {
  if (client == nullptr) return Missing("client is NULL");
  return Guarded([&] {
    CallScope call(*client);
    zorvane::Error err;
    if (timeout_ms < 0) {
      err = client->client.Connect(&client->stop);
    } else {
      // Capped so that the conversion to finer clock ticks stays in range: a year is about 3.2e16
      // nanoseconds, while the largest 64-bit millisecond count would overflow. The template
      // argument is spelled out because long and long long are different types to std::min.
      const std::chrono::milliseconds patience(
          std::min<long long>(timeout_ms, zorvane::kForeverMs));
      err = client->client.Connect(&client->stop, patience);
    }
    if (!err) return Ok();
    // Asked of the signal and not of the error, since a cancelled connect returns an ordinary
    // error kind that would otherwise be mapped to some other status.
    if (client->stop.IsRaised()) {
      return Fail(ZORVANE_ERR_CANCELLED, err.message());
    }
    return Fail(err);
  });
}

zorvane_status zorvane_client_run_heartbeat(zorvane_client* client) {
  if (client == nullptr) return Missing("client is NULL");
  return Guarded([&] {
    CallScope call(*client);
    if (client->heartbeat_running.exchange(true)) {
      return Fail(ZORVANE_ERR_IN_USE,
                  "a heartbeat runs on this client already");
    }
    // Created only after the flag was won, so a refused second call does not clear the first one's
    // flag. The destructor resets it even if RunHeartbeat throws, and runs before CallScope's,
    // while destroy is still held back.
    struct Running {
      std::atomic<bool>& flag;
      ~Running() { flag.store(false); }
    } running{client->heartbeat_running};
    client->client.RunHeartbeat(&client->stop);
    return Ok();
  });
}

zorvane_status zorvane_client_stop(zorvane_client* client) {
  if (client == nullptr) return Missing("client is NULL");
  return Guarded([&] {
    // Counted like any other call, so a destroy that starts meanwhile cannot free the signal while
    // it is being raised.
    CallScope call(*client);
    client->stop.Raise();
    return Ok();
  });
}

int zorvane_client_is_connected(zorvane_client* client) {
  if (client == nullptr) {
    Missing("client is NULL");
    return 0;
  }
  // Stays 0 if the body throws; the failure then shows only in zorvane_last_error.
  int connected = 0;
  Guarded([&] {
    CallScope call(*client);
    connected = client->client.connected() ? 1 : 0;
    return Ok();
  });
  return connected;
}

zorvane_status zorvane_client_request_line(zorvane_client* client,
                                           const char* request_json,
                                           char* reply, size_t reply_size,
                                           size_t* reply_len) {
  return Guarded([&] {
    if (zorvane_status bad =
            zorvane::CheckReplyBuffer(reply, reply_size, reply_len)) {
      return bad;
    }
    std::string text;
    if (zorvane_status failed =
            zorvane::ExchangeLine(client, request_json, &text)) {
      return failed;
    }
    return zorvane::CopyReply(text, reply, reply_size, reply_len);
  });
}

zorvane_status zorvane_client_request_line_alloc(zorvane_client* client,
                                                 const char* request_json,
                                                 char** reply) {
  if (reply == nullptr) return Missing("reply is NULL");
  *reply = nullptr;
  return Guarded([&] {
    std::string text;
    if (zorvane_status failed =
            zorvane::ExchangeLine(client, request_json, &text)) {
      return failed;
    }
    // Allocated with malloc because zorvane_string_free releases it with free. The extra byte
    // takes the terminator that c_str() guarantees, so 20 characters need 21 bytes.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    // The request has already been answered at this point; this status tells of the lost copy, not
    // of a request left undone.
    if (copy == nullptr) return Fail(ZORVANE_ERR_NO_MEMORY, "out of memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *reply = copy;
    return Ok();
  });
}

zorvane_status zorvane_client_request(zorvane_client* client, int type,
                                      const char* path,
                                      const char* expected_hash, char* reply,
                                      size_t reply_size, size_t* reply_len) {
  return Guarded([&] {
    if (zorvane_status bad =
            zorvane::CheckReplyBuffer(reply, reply_size, reply_len)) {
      return bad;
    }
    std::string text;
    if (zorvane_status failed =
            zorvane::ExchangeTyped(client, type, path, expected_hash, &text)) {
      return failed;
    }
    return zorvane::CopyReply(text, reply, reply_size, reply_len);
  });
}

zorvane_status zorvane_client_request_reply(zorvane_client* client, int type,
                                            const char* path,
                                            const char* expected_hash,
                                            zorvane_reply** out) {
  if (out == nullptr) return Missing("out is NULL");
  *out = nullptr;
  return Guarded([&] {
    std::string text;
    if (zorvane_status failed =
            zorvane::ExchangeTyped(client, type, path, expected_hash, &text)) {
      return failed;
    }
    // The Core's line that does not decode is the Core's fault, not the
    // caller's.
    return zorvane::NewReply(text, ZORVANE_ERR_FAILED, out);
  });
}

zorvane_status zorvane_client_update_wait(zorvane_client* client, int kind,
                                          const char* path,
                                          const char* expected_hash,
                                          int allow_downgrade, long timeout_ms,
                                          int* end, char** result) {
  // Cleared ahead of the other checks, so the caller may free *result after any failure, even that
  // of a NULL client.
  if (result != nullptr) *result = nullptr;
  if (client == nullptr) return Missing("client is NULL");
  if (path == nullptr || *path == '\0') return Missing("path is NULL or empty");
  if (end == nullptr) return Missing("end is NULL");
  if (result == nullptr) return Missing("result is NULL");
  if (kind != ZORVANE_UPDATE_COMMAND && kind != ZORVANE_UPDATE_CORE) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT, "unknown update kind");
  }
  // Zero is refused here, whereas zorvane_client_connect takes it as a single dial.
  if (timeout_ms <= 0) {
    return Fail(ZORVANE_ERR_INVALID_ARGUMENT, "timeout_ms must be positive");
  }
  return Guarded([&] {
    // Held for the whole wait, which may last minutes. Destroy ends it early through the stop
    // signal passed to UpdateAndWait.
    CallScope call(*client);
    zorvane::UpdateWaitRequest request;
    request.kind = kind == ZORVANE_UPDATE_CORE ? zorvane::UpdateKind::kCore
                                               : zorvane::UpdateKind::kCommand;
    request.path = path;
    if (expected_hash != nullptr) request.expected_hash = expected_hash;
    request.allow_downgrade = allow_downgrade != 0;
    request.timeout = std::chrono::milliseconds(
        std::min<long long>(timeout_ms, zorvane::kForeverMs));
    zorvane::Result<zorvane::UpdateWaitResult> waited = zorvane::UpdateAndWait(
        client->client, client->clock, request, &client->stop);
    if (!waited.ok()) {
      // A raised stop comes back from the wait as kClosed, which would read as a broken connection
      // without this check.
      if (client->stop.IsRaised()) {
        return Fail(ZORVANE_ERR_CANCELLED, waited.error().message());
      }
      return Fail(waited.error());
    }
    std::string text;
    switch (waited->end) {
      case zorvane::UpdateWaitEnd::kVerdict:
        *end = ZORVANE_UPDATE_VERDICT;
        break;
      case zorvane::UpdateWaitEnd::kRefused:
        *end = ZORVANE_UPDATE_REFUSED;
        text = waited->refusal;
        break;
      case zorvane::UpdateWaitEnd::kTimedOut:
        *end = ZORVANE_UPDATE_TIMED_OUT;
        break;
    }
    // A record takes precedence over any refusal text. When the timeout passes before a record was
    // seen, the text stays empty and the call succeeds with *result still NULL, so callers have to
    // look at *end first.
    if (waited->record) text = zorvane::EncodeUpdateRecord(*waited->record);
    if (text.empty()) return Ok();
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return Fail(ZORVANE_ERR_NO_MEMORY, "out of memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *result = copy;
    return Ok();
  });
}

void zorvane_string_free(char* text) { std::free(text); }

// Reads the calling thread's own text, so it must be called on the thread where the failure
// happened. It changes nothing and may be repeated.
const char* zorvane_last_error(void) { return zorvane::t_last_error.c_str(); }

// Returns string literals, which need no freeing, and leaves the last error alone. A value outside
// the enum, such as 12, reaches the final return.
const char* zorvane_status_name(int status) {
  switch (status) {
    case ZORVANE_OK:
      return "ZORVANE_OK";
    case ZORVANE_ERR_INVALID_ARGUMENT:
      return "ZORVANE_ERR_INVALID_ARGUMENT";
    case ZORVANE_ERR_TRUNCATED:
      return "ZORVANE_ERR_TRUNCATED";
    case ZORVANE_ERR_NOT_FOUND:
      return "ZORVANE_ERR_NOT_FOUND";
    case ZORVANE_ERR_ACCESS_DENIED:
      return "ZORVANE_ERR_ACCESS_DENIED";
    case ZORVANE_ERR_NOT_CORE:
      return "ZORVANE_ERR_NOT_CORE";
    case ZORVANE_ERR_TIMED_OUT:
      return "ZORVANE_ERR_TIMED_OUT";
    case ZORVANE_ERR_CLOSED:
      return "ZORVANE_ERR_CLOSED";
    case ZORVANE_ERR_CANCELLED:
      return "ZORVANE_ERR_CANCELLED";
    case ZORVANE_ERR_IN_USE:
      return "ZORVANE_ERR_IN_USE";
    case ZORVANE_ERR_NO_MEMORY:
      return "ZORVANE_ERR_NO_MEMORY";
    case ZORVANE_ERR_FAILED:
      return "ZORVANE_ERR_FAILED";
  }
  return "ZORVANE_ERR_UNKNOWN";
}

}  // extern "C"
