/*
 * Stands in for the account server where a device uploads its session data and reports its status,
 * checks and secretary. Requests are kept decoded as they came; an upload is also merged by
 * session into held, and its answer tells how far each session named in it is stored. Handlers and
 * the test's methods share one State under its mutex. The handlers notify cv at each request they
 * keep, and the Await methods wait on it until their condition holds.
 */
#include "app/caller/server/testing/device_data_routes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"

namespace quav::server::testing {

struct DeviceDataRoutes::State {
  mutable std::mutex mu;                   // guards everything below
  mutable std::condition_variable_any cv;  // notified at every request
  // Per session, the highest message number an answer may acknowledge; it does not limit what is
  // stored.
  std::map<std::string, int64_t> cap;
  std::string refused;
  // While set, it answers each upload in place of the usual result; the reports do not look at it.
  std::optional<Reply> failure;
  int64_t keep_ms = 0;
  std::vector<api::UploadDeviceDataRequest> batches;
  std::vector<api::ReportStatusRequest> statuses;
  std::vector<api::ReportDeviceChecksRequest> checks;
  std::vector<api::ReportSecretaryRequest> secretaries;
  std::shared_ptr<api::SecretaryHolds> last_holds;
  Held held;

  // Looks for the refused word in the message texts only, not in sessions, turns or requests. The
  // empty word has to be ruled out first, since find succeeds for it in any text.
  bool Poisoned(const api::UploadDeviceDataRequest& req) const {
    if (refused.empty()) return false;
    for (const auto& m : req.GetMessages()) {
      if (m && m->Message && m->Message->Text.find(refused) != std::string::npos) return true;
    }
    return false;
  }

  // The first of each pair is the record's Seq. The maps are keyed by record id, so the highest
  // Seq may sit anywhere and the whole map is searched. An empty map gives 0.
  static int64_t Highest(const std::map<std::string, std::pair<int64_t, std::string>>& of) {
    int64_t most = 0;
    for (const auto& [id, entry] : of) most = std::max(most, entry.first);
    return most;
  }

  Reply Upload(const Request& r) {
    std::lock_guard lock(mu);
    // Kept before the checks below, so Batches and AwaitBatches count refused uploads too.
    batches.push_back(api::FromJSON<api::UploadDeviceDataRequest>(r.body));
    // The lock is held until the method returns, so a woken waiter sees held only after the whole
    // upload has been merged.
    cv.notify_all();
    // This reference into batches stays valid because nothing can be appended while the lock is
    // held.
    const api::UploadDeviceDataRequest& req = batches.back();
    if (failure) return *failure;
    // One message with the word refuses the upload as a whole, before any of its records is
    // stored.
    if (Poisoned(req)) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "a record is malformed", "messages");
    }
    std::vector<std::string> named;  // the sessions acknowledged, in order
    // Notes each session once, in the order first met. Messages, turns and requests name their
    // session; a session record alone does not, so an upload of nothing but session records gets
    // an empty list of acks.
    auto name = [&](const std::string& id) {
      if (std::find(named.begin(), named.end(), id) == named.end()) named.push_back(id);
    };
    api::UploadDeviceDataResult res;
    for (const auto& s : req.GetSessions()) {
      if (!s) continue;
      // Replaces only the session's own record; messages, turns and requests already held for it
      // stay.
      held[s->ID].record = api::ToJSON(*s);
      ++res.Stored;
    }
    for (const auto& m : req.GetMessages()) {
      if (!m || !m->Message) continue;
      // A record sent again under the same id replaces the earlier one, yet counts in Stored
      // again.
      held[m->Session].messages[m->Message->ID] = {m->Message->Seq, m->Message->Text};
      name(m->Session);
      ++res.Stored;
    }
    for (const auto& t : req.GetTurns()) {
      if (!t || !t->Turn) continue;
      held[t->Session].turns[t->Turn->ID] = {t->Turn->Seq, api::ToJSON(*t->Turn)};
      name(t->Session);
      ++res.Stored;
    }
    for (const auto& q : req.GetRequests()) {
      if (!q || !q->Request) continue;
      held[q->Session].requests[q->Request->ID] = {q->Request->Seq, api::ToJSON(*q->Request)};
      name(q->Session);
      ++res.Stored;
    }
    // Removals come after the records are stored, so an upload that brings messages for a session
    // and also removes its messages ends with none held.
    for (const auto& gone : req.GetRemoved()) {
      if (!gone) continue;
      // Counts each entry given, even when nothing was held under its id.
      ++res.Removed;
      if (gone->Kind == "session") {
        held.erase(gone->ID);
      } else if (gone->Kind == "messages") {
        auto it = held.find(gone->ID);
        if (it == held.end()) continue;
        // The kind "messages" clears turns and requests as well, but leaves the session and its
        // record in place.
        it->second.messages.clear();
        it->second.turns.clear();
        it->second.requests.clear();
      }
    }
    res.Acks.emplace();
    for (const std::string& id : named) {
      // Acks are taken from what is held now, not from this upload alone: with Seq 1 to 5 held,
      // sending 3 again acknowledges 5.
      const Kept& k = held[id];
      auto ack = std::make_shared<api::SessionAck>();
      ack->Session = id;
      ack->Messages = Highest(k.messages);
      // The cap can only lower the number: with 5 held, a cap of 4 acknowledges 4, while a cap of
      // 9 leaves 5. Turns and requests are not capped.
      if (auto c = cap.find(id); c != cap.end()) ack->Messages = std::min(ack->Messages, c->second);
      ack->Turns = Highest(k.turns);
      ack->Requests = Highest(k.requests);
      res.Acks->push_back(std::move(ack));
    }
    return Reply::Record(res);
  }

  Reply Checks(const Request& r) {
    std::lock_guard lock(mu);
    checks.push_back(api::FromJSON<api::ReportDeviceChecksRequest>(r.body));
    cv.notify_all();
    return Reply::Record(api::ReportDeviceChecksResult{});
  }

  Reply Secretary(const Request& r) {
    std::lock_guard lock(mu);
    secretaries.push_back(api::FromJSON<api::ReportSecretaryRequest>(r.body));
    if (secretaries.back().Holds) {
      // Copied, so that the device and time filled in below do not show in the kept request. A
      // report without Holds leaves the last ones standing.
      last_holds = std::make_shared<api::SecretaryHolds>(*secretaries.back().Holds);
      // The device is taken from the request's path, not from its body.
      last_holds->Device = r.Segment(3);
      last_holds->At = base::FormatRFC3339Milli(base::Now());
    }
    cv.notify_all();
    return Reply::Record(api::ReportSecretaryResult{});
  }

  Reply Status(const Request& r) {
    std::lock_guard lock(mu);
    statuses.push_back(api::FromJSON<api::ReportStatusRequest>(r.body));
    cv.notify_all();
    api::ReportStatusResult res;
    // With no positive keep set, KeepMs is left out of the answer.
    if (keep_ms > 0) res.KeepMs = keep_ms;
    return Reply::Record(res);
  }
};

DeviceDataRoutes::DeviceDataRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("sessions", "UploadDeviceData", [s = s_](const Request& r) { return s->Upload(r); });
  server.On("sessions", "ReportStatus", [s = s_](const Request& r) { return s->Status(r); });
  server.On("devices", "ReportDeviceChecks", [s = s_](const Request& r) { return s->Checks(r); });
  server.On("devices", "ReportSecretary", [s = s_](const Request& r) { return s->Secretary(r); });
}

void DeviceDataRoutes::AckMessagesAtMost(const std::string& session, int64_t at) {
  std::lock_guard lock(s_->mu);
  s_->cap[session] = at;
}

void DeviceDataRoutes::Refuse(std::string word) {
  std::lock_guard lock(s_->mu);
  s_->refused = std::move(word);
}

// The reply stays in force for later uploads until Fail is called again; nullopt ends it.
void DeviceDataRoutes::Fail(std::optional<Reply> reply) {
  std::lock_guard lock(s_->mu);
  s_->failure = std::move(reply);
}

void DeviceDataRoutes::SetKeep(int64_t keep_ms) {
  std::lock_guard lock(s_->mu);
  s_->keep_ms = keep_ms;
}

std::vector<api::UploadDeviceDataRequest> DeviceDataRoutes::Batches() const {
  std::lock_guard lock(s_->mu);
  return s_->batches;
}

std::vector<api::ReportStatusRequest> DeviceDataRoutes::Statuses() const {
  std::lock_guard lock(s_->mu);
  return s_->statuses;
}

std::vector<api::ReportDeviceChecksRequest> DeviceDataRoutes::Checks() const {
  std::lock_guard lock(s_->mu);
  return s_->checks;
}

std::vector<api::ReportSecretaryRequest> DeviceDataRoutes::Secretaries() const {
  std::lock_guard lock(s_->mu);
  return s_->secretaries;
}

std::shared_ptr<api::SecretaryHolds> DeviceDataRoutes::LastHolds() const {
  std::lock_guard lock(s_->mu);
  if (!s_->last_holds) return nullptr;
  // The caller gets a copy, which later reports do not change.
  return std::make_shared<api::SecretaryHolds>(*s_->last_holds);
}

// The test is given only the latest report, so one that a newer report has overtaken may go
// unseen. It runs with the mutex held and must not call methods of this object, which would lock
// it again.
bool DeviceDataRoutes::AwaitSecretary(
    const base::Context& ctx,
    const std::function<bool(const api::ReportSecretaryRequest&)>& test) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->cv, lock, ctx,
                    [&] { return !s_->secretaries.empty() && test(s_->secretaries.back()); });
}

DeviceDataRoutes::Held DeviceDataRoutes::Holds() const {
  std::lock_guard lock(s_->mu);
  return s_->held;
}

bool DeviceDataRoutes::AwaitBatches(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  // Counts uploads since the start, so n is a total and not a number of further ones.
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->batches.size() >= n; });
}

bool DeviceDataRoutes::AwaitHeld(const base::Context& ctx,
                                 const std::function<bool(const Held&)>& test) const {
  std::unique_lock lock(s_->mu);
  // The condition is given the live map under the lock, not a copy, so it must not keep references
  // into it or call back into this object.
  return base::Wait(s_->cv, lock, ctx, [&] { return test(s_->held); });
}

bool DeviceDataRoutes::AwaitStatuses(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->statuses.size() >= n; });
}

bool DeviceDataRoutes::AwaitChecks(
    const base::Context& ctx,
    const std::function<bool(const api::ReportDeviceChecksRequest&)>& test) const {
  std::unique_lock lock(s_->mu);
  // As with the secretary's reports, only the newest checks are tested, and none at all until a
  // first report has come.
  return base::Wait(s_->cv, lock, ctx,
                    [&] { return !s_->checks.empty() && test(s_->checks.back()); });
}

}  // namespace quav::server::testing
