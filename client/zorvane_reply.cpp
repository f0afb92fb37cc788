// The C interface's decoded replies: a reply line decoded once into the
// protocol's message, read member by member.

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "client/zorvane_client.h"
#include "client/zorvane_client_internal.h"
#include "core/ipc/ipc_message.h"
#include "platform/error.h"

// Turns one reply line into an opaque handle that C callers query through plain functions.
// NewReply decodes the line and allocates the handle; zorvane_reply_parse checks its C arguments
// first and then goes through it. The getters never decode again: they read the stored message,
// reaching the optional status details through DetailsOf and the update record nested in them
// through LastUpdateOf. A NULL reply or an absent part reads as 0 or "". Member strings are lent
// from the handle, so they are valid only until zorvane_reply_free.
struct zorvane_reply {
  zorvane::IPCMessage message;
};

namespace zorvane {
namespace {

// Folds a NULL reply and a reply without details into one nullptr, so the getters need a single
// check. The pointer looks into the reply and must not outlive it.
const CoreStatusDetails* DetailsOf(const zorvane_reply* reply) {
  if (reply == nullptr || !reply->message.Details.has_value()) return nullptr;
  return &*reply->message.Details;
}

// Builds on DetailsOf, so nullptr covers three cases: no reply, no details, or details without an
// update record.
const UpdateRecord* LastUpdateOf(const zorvane_reply* reply) {
  const CoreStatusDetails* details = DetailsOf(reply);
  if (details == nullptr || !details->LastUpdate.has_value()) return nullptr;
  return &*details->LastUpdate;
}

// A value of the protocol's 64 bits as the C interface's long.
long AsLong(int64_t value) { return static_cast<long>(value); }

}  // namespace

zorvane_status NewReply(std::string_view line, zorvane_status on_bad,
                        zorvane_reply** out) noexcept {
  *out = nullptr;
  // The function is noexcept, so an exception that got past these handlers would end the process;
  // decoding, joining the message and new can all run out of memory.
  try {
    Result<IPCMessage> decoded = DecodeIPCMessage(line);
    if (!decoded.ok()) {
      return RecordOutcome(on_bad, "reply: " + decoded.error().message());
    }
    *out = new zorvane_reply{std::move(decoded).value()};
    // RecordOutcome is noexcept, so once *out is set no handler can run and report a failure
    // alongside a live reply.
    return RecordOutcome(ZORVANE_OK, "");
  } catch (const std::bad_alloc&) {
    return RecordOutcome(ZORVANE_ERR_NO_MEMORY, "out of memory");
  } catch (...) {
    return RecordOutcome(ZORVANE_ERR_FAILED, "unexpected failure");
  }
}

}  // namespace zorvane

extern "C" {

zorvane_status zorvane_reply_parse(const char* reply_json,
                                   zorvane_reply** out) {
  // Checked first because NewReply writes through out unconditionally.
  if (out == nullptr) {
    return zorvane::RecordOutcome(ZORVANE_ERR_INVALID_ARGUMENT, "out is NULL");
  }
  *out = nullptr;
  // A string_view cannot be built from a null pointer. By now *out is cleared, so this failure
  // leaves it NULL too.
  if (reply_json == nullptr) {
    return zorvane::RecordOutcome(ZORVANE_ERR_INVALID_ARGUMENT,
                                  "reply_json is NULL");
  }
  return zorvane::NewReply(reply_json, ZORVANE_ERR_INVALID_ARGUMENT, out);
}

void zorvane_reply_free(zorvane_reply* reply) { delete reply; }

const char* zorvane_reply_type(const zorvane_reply* reply) {
  return reply == nullptr ? "" : reply->message.Type.c_str();
}

const char* zorvane_reply_version(const zorvane_reply* reply) {
  return reply == nullptr ? "" : reply->message.Version.c_str();
}

const char* zorvane_reply_error(const zorvane_reply* reply) {
  return reply == nullptr ? "" : reply->message.Error.c_str();
}

long zorvane_reply_epoch(const zorvane_reply* reply) {
  return reply == nullptr ? 0 : zorvane::AsLong(reply->message.Epoch);
}

// Tells a real zero from a missing one: zorvane_reply_crash_count gives 0 both for no crashes and
// for no details.
int zorvane_reply_has_core_status(const zorvane_reply* reply) {
  return zorvane::DetailsOf(reply) != nullptr ? 1 : 0;
}

long zorvane_reply_core_pid(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? 0 : zorvane::AsLong(details->CorePid);
}

long zorvane_reply_core_epoch(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? 0 : zorvane::AsLong(details->CoreEpoch);
}

const char* zorvane_reply_core_state(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? "" : details->State.c_str();
}

long zorvane_reply_crash_count(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? 0 : zorvane::AsLong(details->CrashCount);
}

int zorvane_reply_distress(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details != nullptr && details->Distress ? 1 : 0;
}

int zorvane_reply_gave_up(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details != nullptr && details->GaveUp ? 1 : 0;
}

long zorvane_reply_command_pid(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? 0 : zorvane::AsLong(details->CommandPid);
}

long zorvane_reply_command_uptime_s(const zorvane_reply* reply) {
  const auto* details = zorvane::DetailsOf(reply);
  return details == nullptr ? 0
                            : zorvane::AsLong(details->CommandUptimeSeconds);
}

// The return value says whether a code exists, since 0 is itself a valid code: a recorded exit
// code 0 returns 1 with *code set to 0, while no recorded code returns 0 and leaves *code
// untouched.
int zorvane_reply_last_exit_code(const zorvane_reply* reply, long* code) {
  const auto* details = zorvane::DetailsOf(reply);
  if (details == nullptr || !details->LastExitCode.has_value()) return 0;
  // A caller that only asks whether a code exists may pass NULL.
  if (code != nullptr) *code = zorvane::AsLong(*details->LastExitCode);
  return 1;
}

int zorvane_reply_has_last_update(const zorvane_reply* reply) {
  return zorvane::LastUpdateOf(reply) != nullptr ? 1 : 0;
}

long zorvane_reply_last_update_id(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? 0 : zorvane::AsLong(update->Id);
}

// The enumerations' texts are string literals: they outlive the reply.
const char* zorvane_reply_last_update_kind(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  // data() carries no length; the result works as a C string because a literal ends in a NUL.
  return update == nullptr ? "" : zorvane::ToString(update->Kind).data();
}

const char* zorvane_reply_last_update_outcome(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? "" : zorvane::ToString(update->Outcome).data();
}

const char* zorvane_reply_last_update_path(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? "" : update->Path.c_str();
}

const char* zorvane_reply_last_update_from_version(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? "" : update->FromVersion.c_str();
}

const char* zorvane_reply_last_update_to_version(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? "" : update->ToVersion.c_str();
}

const char* zorvane_reply_last_update_reason(const zorvane_reply* reply) {
  const auto* update = zorvane::LastUpdateOf(reply);
  return update == nullptr ? "" : update->Reason.c_str();
}

}  // extern "C"
