// What a session's status is, derived from the store on every read and never stored, and the
// in-memory log that numbers status changes for long polls and loops.
#include <algorithm>
#include <set>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/approval.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/statuses.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// Without a runtime row, or when core_.runOf finds no run for it, the facts stay as RunFacts sets
// them, so a row alone never proves background work.
Statuses::RunFacts Statuses::runFactsOf(const std::optional<model::Runtime>& rt) {
  RunFacts f;
  if (!rt) return f;
  std::shared_ptr<LiveRun> run = core_.runOf(rt->ID);
  if (!run) return f;
  f.messages = run->features.Messages;
  int64_t running = 0;
  {
    std::lock_guard lock(run->stateMu);
    running = static_cast<int64_t>(run->running.size());
  }
  // The larger count is enough because only "more than none" matters: 0 running and 2 in
  // background gives 2 > 0, so true.
  f.backgroundWork = std::max(running, run->background.load()) > 0;
  return f;
}

namespace {

// Numbers the session's latest change in a log and its order.
void Number(std::map<std::string, int64_t>& by_id, std::map<int64_t, std::string>& order,
            const std::string& session_id, int64_t n) {
  // The caller holds stat_.mu. A session has one entry in each map: numbered 3 and then 7, it
  // loses key 3 in order and gains key 7.
  auto [it, fresh] = by_id.try_emplace(session_id, n);
  if (!fresh) {
    // The old number is still needed as the key here, so the erase comes before the overwrite;
    // otherwise the session would stay listed under both numbers.
    order.erase(it->second);
    it->second = n;
  }
  order.emplace(n, session_id);
}

}  // namespace

// Unread means the last turn ended after the seen mark; equal times count as seen. A failed
// keep-alive start is not considered here, status() checks that first.
std::pair<api::SessionStatus, bool> Statuses::statusOf(store::Tx& tx, const model::Session& s,
                                                       const std::optional<model::Runtime>& rt,
                                                       const RunFacts& facts) {
  const auto [seen, last_end] = dal::SeenAndLastTurnEnd(tx, s.ID);
  return statusAt(tx, rt, facts, last_end > seen);
}

// The first matching check wins, so their order is the rule. ERROR and STARTING always come back
// with unread false, whatever was passed in.
std::pair<api::SessionStatus, bool> Statuses::statusAt(store::Tx& tx,
                                                       const std::optional<model::Runtime>& rt,
                                                       const RunFacts& facts, bool unread) {
  using S = api::SessionStatus;
  const S idle = unread ? S::READY : S::IDLE;
  if (!rt) return {idle, unread};
  if (rt->Live()) {
    // An open request outranks the reported readiness: a kBusy run with one is NEEDS_YOU, not
    // WORKING.
    if (dal::HasOpenRequest(tx, rt->ID)) return {S::NEEDS_YOU, unread};
    switch (rt->Readiness) {
      case model::Readiness::kWaiting:
        return {S::NEEDS_YOU, unread};
      case model::Readiness::kBusy:
        return {S::WORKING, unread};
      case model::Readiness::kAtPrompt:
        // Checked before the failed turn, so an error at the prompt shows only once the background
        // work is over.
        if (facts.backgroundWork) return {S::WORKING, unread};
        if (dal::LastTurnFailed(tx, rt->ID)) return {S::ERROR, false};
        return {idle, unread};
      default:
        // Reached when the readiness is none of the three above. A ready run without messages
        // rests at idle; with messages it is STARTING until a readiness is stored.
        if (rt->State == model::RuntimeState::kReady && !facts.messages) return {idle, unread};
        return {S::STARTING, false};
    }
  }
  // The text is compared exactly and must equal what is stored in the row. With any other wording
  // a kFailed run falls through to the next check and shows ERROR.
  if (rt->State == model::RuntimeState::kFailed &&
      rt->Error == "the host restarted before the runtime reported an end") {
    return {idle, unread};
  }
  if (!rt->Stopped &&
      (rt->State == model::RuntimeState::kFailed || rt->ExitCode.value_or(0) != 0)) {
    return {S::ERROR, false};
  }
  // A linger stop is treated like a run that ended by itself, so a failed last turn still shows as
  // ERROR. After any other stop intent the failure is hidden and only unread counts.
  if (!rt->Stopped || rt->StopIntent == "linger") {
    if (dal::LastTurnFailed(tx, rt->ID)) return {S::ERROR, false};
    return {idle, unread};
  }
  return {idle, unread};
}

bool Statuses::startFailedShows(const std::string& session_id,
                                const std::optional<model::Runtime>& rt) {
  // A keep-alive start that failed shows until a run is live again.
  return holders_.startFailed(session_id) && (!rt || !rt->Live());
}

// The failed start has to be asked for first: the rows may hold just an exited runtime without an
// exit code, which statusOf would call idle.
std::pair<api::SessionStatus, bool> Statuses::status(store::Tx& tx, const model::Session& s,
                                                     const std::optional<model::Runtime>& rt) {
  if (startFailedShows(s.ID, rt)) return {api::SessionStatus::ERROR, false};
  return statusOf(tx, s, rt, runFactsOf(rt));
}

std::vector<api::SessionStatus> Statuses::statusesOf(store::Tx& tx,
                                                     const std::vector<dal::SessionHead>& heads) {
  std::vector<api::SessionStatus> out(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) out[i] = statusOfHead(tx, heads[i]);
  return out;
}

// Follows the same order as status(), but takes unread from the head instead of reading it per
// session, so a change to one belongs in the other. For a session that is not active the value
// means nothing; statusNow leaves those out.
api::SessionStatus Statuses::statusOfHead(store::Tx& tx, const dal::SessionHead& h) {
  if (h.State != model::State::kActive) return {};
  if (startFailedShows(h.ID, h.Run)) return api::SessionStatus::ERROR;
  return statusAt(tx, h.Run, runFactsOf(h.Run), h.Unread).first;
}

// Gives candidates, not an answer: a live session may just be busy, so its status must still be
// derived. The set drops duplicates and sorts the ids.
std::vector<std::string> Statuses::mayWait(store::Tx& tx, bool unread) {
  std::set<std::string> ids;
  // Only a live run needs the person (statusAt), or an approval that waits on them.
  for (const model::Session& s : dal::LiveSessions(tx)) ids.insert(s.ID);
  for (const auto& [id, approvals] : dal::OpenApprovalsBySession(tx)) ids.insert(id);
  if (unread) {
    for (const dal::SessionHead& h : dal::SessionHeads(tx)) {
      if (h.Unread) ids.insert(h.ID);
    }
  }
  return {ids.begin(), ids.end()};
}

// The number is given and the signal swapped under one lock, so whoever wakes finds the change in
// the log. Notify and referenceChanged run after it is released, which leaves stat_.mu free for
// the code they reach.
void Statuses::notifyStatus(const std::string& session_id) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(stat_.mu);
    ++stat_.next;
    Number(stat_.moved, stat_.movedOrder, session_id, stat_.next);
    fired = std::exchange(stat_.wake, std::make_shared<base::Signal>());
  }
  fired->Notify();
  holders_.referenceChanged(session_id);  // every status change re-weighs holds and linger
}

// Text changes draw from the same counter but never enter moved. If a status change gets 4 and a
// text change 5, movedSince(4) returns no ids and 5 as the next number.
void Statuses::notifyText(const std::string& session_id) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(stat_.mu);
    ++stat_.next;
    Number(stat_.texts, stat_.textsOrder, session_id, stat_.next);
    fired = std::exchange(stat_.textWake, std::make_shared<base::Signal>());
  }
  fired->Notify();
}

std::shared_ptr<base::Signal> Statuses::TextsChanged() {
  std::lock_guard lock(stat_.mu);
  return stat_.textWake;
}

// A signal is fired once and then replaced. Take it before reading movedSince; taken afterwards,
// it may be the successor of one that has already fired for a change the read missed.
std::shared_ptr<base::Signal> Statuses::Changed() {
  std::lock_guard lock(stat_.mu);
  return stat_.wake;
}

std::shared_ptr<base::Signal> Statuses::StatusChanged() { return Changed(); }

int64_t Statuses::StatusCount() {
  std::lock_guard lock(stat_.mu);
  return stat_.next;
}

// The bound is exclusive, and the ids and the next number come from one lock, so passing that
// number back skips nothing. The ids are sorted by name, not by time of change.
std::pair<std::vector<std::string>, int64_t> Statuses::movedSince(int64_t after) {
  std::lock_guard lock(stat_.mu);
  std::vector<std::string> ids;
  for (auto it = stat_.movedOrder.upper_bound(after); it != stat_.movedOrder.end(); ++it) {
    ids.push_back(it->second);
  }
  std::sort(ids.begin(), ids.end());
  return {std::move(ids), stat_.next};
}

int64_t Statuses::movedAt(const std::string& session_id) {
  std::lock_guard lock(stat_.mu);
  auto it = stat_.moved.find(session_id);
  return it == stat_.moved.end() ? int64_t{0} : it->second;
}

std::vector<std::shared_ptr<api::SessionStatusItem>> Statuses::statusItems(
    store::Tx& tx, const std::vector<model::Session>& sessions) {
  std::vector<std::shared_ptr<api::SessionStatusItem>> items;
  items.reserve(sessions.size());
  for (const model::Session& s : sessions) {
    std::optional<model::Runtime> rt = core_.current(tx, s);
    auto [st, unread] = status(tx, s, rt);
    auto item = std::make_shared<api::SessionStatusItem>();
    item->ID = s.ID;
    item->ProjectID = s.ProjectID;
    item->Status = st;
    item->Unread = unread;
    item->ShutdownCount = holders_.shutdownCount(s.ID);
    if (st == api::SessionStatus::WORKING) item->Background = needs_.BackgroundOf(rt);
    if (s.OpenedAt) item->OpenedAt = hostcontract::Timestamp(*s.OpenedAt);
    items.push_back(std::move(item));
  }
  return items;
}

std::map<std::string, api::SessionStatus> Statuses::statusNow() {
  std::map<std::string, api::SessionStatus> out;
  try {
    st_->Read([&](store::Tx& tx) {
      // Emptied inside the closure so that a repeated run of it would not keep entries of an
      // earlier one; Busy resets its count for the same reason.
      out.clear();
      const std::vector<dal::SessionHead> heads = dal::SessionHeads(tx);
      const std::vector<api::SessionStatus> statuses = statusesOf(tx, heads);
      for (size_t i = 0; i < heads.size(); ++i) {
        if (heads[i].State == model::State::kActive) out[heads[i].ID] = statuses[i];
      }
    });
  } catch (const std::exception& e) {
    log_.Warn("this device's Session statuses not read for the work board",
              {{"error", std::string(e.what())}});
    // A read that failed halfway leaves no partial map; the caller gets an empty one and no
    // exception.
    out.clear();
  }
  return out;
}

int64_t Statuses::Busy() {
  int64_t n = 0;
  st_->Read([&](store::Tx& tx) {
    n = 0;
    for (const model::Session& s : dal::LiveSessions(tx)) {
      api::SessionStatus st = status(tx, s, core_.current(tx, s)).first;
      if (st == api::SessionStatus::STARTING || st == api::SessionStatus::WORKING ||
          st == api::SessionStatus::NEEDS_YOU) {
        ++n;
      }
    }
  });
  return n;
}

}  // namespace quav::session::service
