/*
 * Asks the Core for an update and follows it until its outcome is known, it is refused or time
 * runs out. Waiter polls CORE_STATUS until the Core is idle, remembers the newest record's id,
 * sends the request, and after OK polls again for a newer record of the same kind and path. Status
 * requests may be repeated over a new connection, but the update request is not resent after a
 * broken one. ClientLink lets Waiter do this over a CommandClient, and one deadline bounds
 * Waiter's pauses and redials.
 */
#include "client/update_wait.h"

#include <algorithm>
#include <utility>

namespace zorvane {
namespace {

// The update's record: the newest one, when it is for this file and kind
// and newer than `after`.
std::optional<UpdateRecord> RecordOf(const IPCMessage& status,
                                     const UpdateWaitRequest& request,
                                     int64_t after) {
  if (!status.Details || !status.Details->LastUpdate) return std::nullopt;
  const UpdateRecord& last = *status.Details->LastUpdate;
  // The id tells this update from an earlier one of the same file: with after at 7, record 7 is
  // the old run and record 8 can be the new one. Kind and path rule out an update that somebody
  // else started.
  if (last.Id <= after || last.Kind != request.kind ||
      last.Path != request.path) {
    return std::nullopt;
  }
  return last;
}

// Without a record the result is 0, so the first record with a positive id counts as newer.
int64_t NewestId(const IPCMessage& status) {
  return status.Details && status.Details->LastUpdate
             ? status.Details->LastUpdate->Id
             : 0;
}

class ClientLink final : public UpdateWaitLink {
 public:
  ClientLink(CommandClient& client, Clock& clock, ShutdownSignal* cancel)
      : client_(client), clock_(clock), cancel_(cancel) {}

  Result<IPCMessage> Request(const IPCMessage& request) override {
    return client_.Request(request);
  }

  Error Reconnect(MonoTime deadline) override {
    // Connect returns at once while a link is held, so the old one has to go first. With the
    // deadline already past, the patience is zero and one dial is still made.
    client_.Disconnect();
    const Duration patience =
        std::max(Duration::zero(), deadline - clock_.Now());
    return client_.Connect(cancel_, patience);
  }

 private:
  CommandClient& client_;
  Clock& clock_;
  ShutdownSignal* const cancel_;
};

// Serves a single Run: the deadline is fixed at construction, and before_ and record_ carry over
// from one step to the next. The link, clock and request are held by reference and must outlive
// it.
class Waiter {
 public:
  Waiter(UpdateWaitLink& link, Clock& clock, const UpdateWaitRequest& request,
         ShutdownSignal* cancel)
      : link_(link),
        clock_(clock),
        request_(request),
        cancel_(cancel),
        deadline_(clock.Now() + request.timeout) {}

  Result<UpdateWaitResult> Run() {
    for (;;) {
      // Before the request: the newest record, and whether the Core is
      // free to take it.
      Result<IPCMessage> status = ask(IPCMessage{.Type = "CORE_STATUS"});
      if (!status.ok()) return status.error();
      if (status->Type != "CORE_STATUS" || !status->Details) {
        return unexpected(*status);
      }
      // Read anew in each round, so that an update which ran while this one waited for IDLE is not
      // mistaken for it.
      before_ = NewestId(*status);
      if (status->Details->State != "IDLE") {
        // pause has three results: an error when cancelled, false at the deadline, which becomes a
        // timed-out result, and true to ask again.
        if (Result<bool> more = pause(); !more.ok() || !*more) {
          return more.ok() ? timedOut()
                           : Result<UpdateWaitResult>(more.error());
        }
        continue;
      }
      // Sent directly and not through ask, which would repeat it. When the connection breaks, it
      // is unknown whether the Core took the request, and a second one could start the update
      // twice.
      Result<IPCMessage> reply = link_.Request(updateRequest());
      if (!reply.ok()) {
        return reply.error().Wrap("no reply to the update request");
      }
      if (reply->Type == "OK") return awaitVerdict();
      // Another update can begin between the IDLE status and this request. Going round again also
      // refreshes before_, which is then out of date.
      if (reply->Type == "BUSY") {
        if (Result<bool> more = pause(); !more.ok() || !*more) {
          return more.ok() ? timedOut()
                           : Result<UpdateWaitResult>(more.error());
        }
        continue;
      }
      return refused(*reply);
    }
  }

 private:
  IPCMessage updateRequest() const {
    IPCMessage message;
    message.Type =
        request_.kind == UpdateKind::kCore ? "CORE_UPDATE" : "APPLY_UPDATE";
    message.Path = request_.path;
    message.ExpectedHash = request_.expected_hash;
    message.AllowDowngrade = request_.allow_downgrade;
    return message;
  }

  // One request; a broken connection is dialled again, within the deadline,
  // and the request sent once more (every request here only reads, or is
  // sent once by the caller).
  Result<IPCMessage> ask(const IPCMessage& message) {
    for (;;) {
      if (cancel_ && cancel_->IsRaised()) {
        return Error::Msg("cancelled", ErrorKind::kClosed);
      }
      Result<IPCMessage> reply = link_.Request(message);
      if (reply.ok()) return reply;
      // Past the deadline the request's own error is returned without another dial. Before it,
      // each successful Reconnect leads to another try, so the request may go out more than twice.
      if (clock_.Now() >= deadline_) return reply.error();
      if (Error err = link_.Reconnect(deadline_)) return err;
    }
  }

  // Sleeps a poll interval; false once the deadline is reached.
  Result<bool> pause() {
    if (clock_.Now() >= deadline_) return false;
    // The last step is cut to the time left: with a 500 ms interval and 200 ms to go it sleeps 200
    // ms and returns true. The caller thus asks once more at the deadline, and the next pause
    // returns false.
    const Duration step =
        std::min(request_.poll_interval, Duration(deadline_ - clock_.Now()));
    if (!clock_.Sleep(step, cancel_)) {
      return Error::Msg("cancelled", ErrorKind::kClosed);
    }
    return true;
  }

  Result<UpdateWaitResult> awaitVerdict() {
    for (;;) {
      // After OK the Core may hand over to its successor, whose pipe takes
      // a moment to appear: ask dials again until the deadline.
      Result<IPCMessage> status = ask(IPCMessage{.Type = "CORE_STATUS"});
      // An error past the deadline most likely comes from running out of time, so it becomes a
      // timed-out result with any pending record seen. Denied access is reported as the error it
      // is.
      if (!status.ok()) {
        if (clock_.Now() >= deadline_ &&
            !status.error().Is(ErrorKind::kAccessDenied)) {
          return timedOut();
        }
        return status.error();
      }
      if (std::optional<UpdateRecord> record =
              RecordOf(*status, request_, before_)) {
        // Kept even while pending, for two uses: a timeout can hand it back, and a later status
        // with a higher id shows that this update has ended.
        record_ = std::move(record);
        if (record_->Outcome != UpdateOutcome::kPending) {
          return UpdateWaitResult{.end = UpdateWaitEnd::kVerdict,
                                  .record = record_};
        }
      } else if (record_ && NewestId(*status) > record_->Id) {
        // Only one update runs at a time: a newer one means this one has
        // ended, and its outcome was not seen in time.
        return Error::Msg("update " + std::to_string(record_->Id) +
                          " ended, and a newer update took its place "
                          "before its outcome was read");
      }
      Result<bool> more = pause();
      if (!more.ok()) return more.error();
      if (!*more) return timedOut();
    }
  }

  Result<UpdateWaitResult> refused(const IPCMessage& reply) {
    UpdateWaitResult result{.end = UpdateWaitEnd::kRefused};
    result.refusal = EncodeIPCMessage(reply);
    // The encoded reply may end in the line feed of the pipe's framing, which is not part of the
    // refusal text.
    if (!result.refusal.empty() && result.refusal.back() == '\n') {
      result.refusal.pop_back();
    }
    // A refusal after the update was recorded leaves its record.
    Result<IPCMessage> status =
        link_.Request(IPCMessage{.Type = "CORE_STATUS"});
    // This lookup is optional: if it fails, the result stays kRefused with the reply's text. If
    // before_ is 7 and record 8 for this file has the outcome kRefused, the result becomes
    // kVerdict with that record, and the text is kept.
    if (status.ok()) {
      if (std::optional<UpdateRecord> record =
              RecordOf(*status, request_, before_);
          record && record->Outcome == UpdateOutcome::kRefused) {
        result.end = UpdateWaitEnd::kVerdict;
        result.record = std::move(record);
      }
    }
    return result;
  }

  Result<UpdateWaitResult> timedOut() const {
    // record_ is still empty when time ran out before the Core accepted the request, and holds the
    // pending record if one was seen afterwards.
    return UpdateWaitResult{.end = UpdateWaitEnd::kTimedOut, .record = record_};
  }

  Result<UpdateWaitResult> unexpected(const IPCMessage& reply) const {
    return Error::Msg("unexpected reply to CORE_STATUS: " +
                      EncodeIPCMessage(reply));
  }

  UpdateWaitLink& link_;
  Clock& clock_;
  const UpdateWaitRequest& request_;
  ShutdownSignal* const cancel_;
  const MonoTime deadline_;
  int64_t before_ = 0;
  std::optional<UpdateRecord> record_;
};

}  // namespace

Result<UpdateWaitResult> UpdateAndWait(UpdateWaitLink& link, Clock& clock,
                                       const UpdateWaitRequest& request,
                                       ShutdownSignal* cancel) {
  return Waiter(link, clock, request, cancel).Run();
}

Result<UpdateWaitResult> UpdateAndWait(CommandClient& client, Clock& clock,
                                       const UpdateWaitRequest& request,
                                       ShutdownSignal* cancel) {
  ClientLink link(client, clock, cancel);
  if (!client.connected()) {
    // Uses the link's Reconnect so that the first dial obeys the timeout and cancel as later ones
    // do. A client that is already connected keeps its connection.
    if (Error err = link.Reconnect(clock.Now() + request.timeout)) return err;
  }
  return UpdateAndWait(link, clock, request, cancel);
}

}  // namespace zorvane
