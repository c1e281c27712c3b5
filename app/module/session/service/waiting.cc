// The status long poll, the seen mark and the list of sessions that wait for the person.
#include <algorithm>
#include <stop_token>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/approval.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/statuses.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Answers questions about how sessions stand, from the change marks in memory and the rows in the
// store. The long poll gathers moved ids under stat_.mu, sleeps on the signal it took under that
// lock, and reads the rows only once the loop is over. Marking a session seen commits first and
// announces the change afterwards. The waiting list and its by-id variant both let waitingOf
// decide whether one session belongs and since when. Exceptions from the store calls pass through
// StoreErr on their way out.
constexpr int32_t kMostWaitMs = 30000;
// The newest messages looked through for the agent's last reply.
constexpr int kReplyWindow = 20;
// The sessions one statement reads by id.
constexpr size_t kIdsAStatement = 500;

}  // namespace

// The holder of a poll holds its sessions (HoldSessions) for as long as the poll lasts; what it
// names also tells whether it is behind this host.
std::function<void()> Statuses::holdSessions(const std::string& holder_json, std::string& start_id,
                                             std::vector<std::pair<std::string, int64_t>>& refs) {
  api::SessionHolder h;
  try {
    h = api::FromJSON<api::SessionHolder>(holder_json);
  } catch (const std::exception&) {
    throw fail::SessionHolderMustSessionholderJsonObject();
  }
  // A missing start id becomes an empty string, which WaitSessions takes as nothing to compare
  // with this host's life.
  start_id = h.StartID.value_or("");
  if (h.Sessions) {
    for (const auto& r : *h.Sessions) {
      if (r) refs.emplace_back(r->ID, r->ShutdownCount);
    }
  }
  return holders_.HoldSessions(&h);
}

api::WaitSessionsResult Statuses::WaitSessions(const base::Context& ctx,
                                               const api::WaitSessionsRequest& req, bool texts) {
  int32_t wait_ms = 0;
  if (req.WaitMs) {
    // Both ends are allowed: 0 and 30000 pass, -1 and 30001 throw. An omitted wait stays 0, so the
    // poll answers at once.
    if (*req.WaitMs < 0 || *req.WaitMs > kMostWaitMs) throw fail::SessionWaitMsOutOfRange();
    wait_ms = *req.WaitMs;
  }
  // 0 means the caller has no mark yet and gets the active sessions instead of a list of changes.
  int64_t after = req.After.value_or(0);
  if (after < 0) throw fail::SessionAfterMustNotNegative();

  // Starts as a function that does nothing, so the guard below can call it whether or not a holder
  // came with the request.
  std::function<void()> release = [] {};
  if (req.Holder) {
    std::string start_id;
    std::vector<std::pair<std::string, int64_t>> refs;
    release = holdSessions(*req.Holder, start_id, refs);
    // A holder of another host life, or one behind a shutdown, reads everything again.
    for (const auto& [id, count] : refs) {
      const bool other_life = !start_id.empty() && start_id != startID_;
      // Example: a ref with count 2 while this host counts 3 shutdowns sets after and wait_ms to
      // 0, so the answer is the full list, without waiting. One such ref is enough.
      if (other_life || count < holders_.shutdownCount(id)) {
        after = 0;
        wait_ms = 0;
        break;
      }
    }
  }
  // Lets go of the hold on each way out from here, a throw from the store read included. It keeps
  // a reference, so release must be declared before it.
  struct Released {
    std::function<void()>& fn;
    ~Released() { fn(); }
  } released{release};

  // The caller's end and the service's end stop the wait alike.
  std::stop_source ended;
  // Both callbacks refer to ended and are declared after it, so they are destroyed first. A token
  // that has already stopped runs its callback right here.
  std::stop_callback by_caller(ctx.stop(), [&ended] { ended.request_stop(); });
  std::stop_callback by_service(ctx_.stop(), [&ended] { ended.request_stop(); });
  base::Context timer =
      base::Context(ended.get_token()).On(*clock_).WithTimeout(wait_ms * base::kMillisecond);
  if (std::optional<base::Duration> left = ctx.Remaining()) timer = timer.WithTimeout(*left);

  std::vector<std::string> ids;
  int64_t next = 0;
  for (;;) {
    // The signal, next and the ids are taken under one lock and so describe one state. Fetching
    // the signal after unlocking would open a gap in which a change could go unnoticed. The shared
    // pointer keeps it alive during the wait, which runs without the lock.
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(stat_.mu);
      wake = stat_.wake;
      next = stat_.next;
      ids.clear();
      // A mark above next does not fit this numbering; nothing is gathered and the loop ends with
      // the full list.
      if (after > 0 && next >= after) {
        // Strictly newer than the mark: with after 7 and entries at 5, 7 and 9, only 9 is taken.
        for (auto it = stat_.movedOrder.upper_bound(after); it != stat_.movedOrder.end(); ++it) {
          ids.push_back(it->second);
        }
        for (auto it = stat_.textsOrder.upper_bound(after); texts && it != stat_.textsOrder.end();
             ++it) {
          auto m = stat_.moved.find(it->second);
          // Leaves out a session the loop above already added. With after 7, a session that moved
          // at 9 and got text at 10 is listed once.
          if (m == stat_.moved.end() || m->second <= after) ids.push_back(it->second);
        }
      }
    }
    if (after == 0 || next < after || !ids.empty() || wait_ms == 0) break;
    // Past the timer or an end, one more pass gathers what moved meanwhile.
    if (!wake->Wait(timer)) wait_ms = 0;
  }

  api::WaitSessionsResult out;
  try {
    st_->Read([&](store::Tx& tx) {
      // A poll that ran out with nothing moved still counts as changes, so it asks for an empty id
      // list and not for the active sessions.
      const bool changes = after > 0 && next >= after;
      out.Items = statusItems(tx, changes ? dal::SessionsByID(tx, ids) : dal::ActiveSessions(tx));
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // Taken before the rows were read: a change that lands in between may be reported again by the
  // next poll, but is not skipped.
  out.Next = next;
  out.StartID = startID_;
  return out;
}

api::MarkSessionSeenResult Statuses::MarkSeen(const api::MarkSessionSeenRequest& req) {
  hostcontract::CheckID("id", req.ID);
  bool changed = false;
  api::MarkSessionSeenResult out;
  try {
    st_->Commit([&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      changed = dal::MarkSeen(tx, s.ID);
      if (req.Opened.value_or(false) && dal::SetOpened(tx, s.ID, core_.now())) {
        // The row was loaded before SetOpened wrote to it, so it is read again for the summary.
        s = core_.load(tx, req.ID);
        changed = true;
      }
      out.Summary = std::make_shared<api::SessionSummary>(core_.summary(tx, s));
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // Only after the commit, so whoever is woken can read the new state; a call that changed nothing
  // wakes nobody.
  if (changed) notifyStatus(req.ID);
  return out;
}

api::ListWaitingResult Statuses::ListWaiting(const api::ListWaitingRequest&) {
  api::ListWaitingResult out;
  // Makes an empty result an empty list and not an absent one.
  out.Items.emplace();
  try {
    st_->Read([&](store::Tx& tx) {
      out.Items->clear();
      for (Waiting& w : waitingNow(tx)) out.Items->push_back(std::move(w.item));
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

std::vector<Waiting> Statuses::waitingNow(store::Tx& tx, Replies replies) {
  std::map<std::string, std::vector<model::Request>> approvals = dal::OpenApprovalsBySession(tx);
  // Gives sessions without approvals a list to refer to, so neither branch below copies a vector.
  static const std::vector<model::Request> kNone;
  std::vector<Waiting> out;
  for (const model::Session& s : dal::ActiveSessions(tx)) {
    auto it = approvals.find(s.ID);
    if (std::optional<Waiting> w =
            waitingOf(tx, it == approvals.end() ? kNone : it->second, s, replies)) {
      out.push_back(std::move(*w));
    }
  }
  // Those that need the person first, the longest waiting first; then the most recent replies.
  std::stable_sort(out.begin(), out.end(), [](const Waiting& a, const Waiting& b) {
    // since can be read without a check because waitingOf sets it on whatever it returns. Needs
    // from 9:00 and 10:00 with replies from 11:00 and 12:00 come out as 9:00, 10:00, 12:00, 11:00.
    if (a.needs != b.needs) return a.needs;
    if (a.needs) return *a.since < *b.since;
    return *a.since > *b.since;
  });
  return out;
}

std::vector<Waiting> Statuses::waitingAmong(store::Tx& tx, const std::vector<std::string>& ids,
                                            Replies replies) {
  std::vector<Waiting> out;
  if (ids.empty()) return out;
  std::map<std::string, std::vector<model::Request>> approvals = dal::OpenApprovalsBySession(tx);
  static const std::vector<model::Request> kNone;
  // A statement names so many ids at most.
  for (size_t at = 0; at < ids.size(); at += kIdsAStatement) {
    // 1200 ids are read as 500, 500 and 200. The result keeps the order of these reads and is not
    // sorted as in waitingNow.
    const size_t end = std::min(ids.size(), at + kIdsAStatement);
    for (const model::Session& s : dal::SessionsByID(tx, {ids.begin() + at, ids.begin() + end})) {
      // Ids may name sessions in any state, whereas waitingNow starts from the active ones.
      if (s.State != model::State::kActive) continue;
      auto it = approvals.find(s.ID);
      if (std::optional<Waiting> w =
              waitingOf(tx, it == approvals.end() ? kNone : it->second, s, replies)) {
        out.push_back(std::move(*w));
      }
    }
  }
  return out;
}

std::optional<Waiting> Statuses::waitingOf(store::Tx& tx,
                                           const std::vector<model::Request>& approvals,
                                           const model::Session& s, Replies replies) {
  Waiting w;
  w.item = std::make_shared<api::WaitingItem>();
  w.item->Session = std::make_shared<api::SessionSummary>(core_.summary(tx, s));
  w.item->Requests.emplace();
  const api::SessionSummary& sum = *w.item->Session;
  const bool needs_you = sum.Status == api::SessionStatus::NEEDS_YOU;
  // An open approval makes the session need the person even when its status says otherwise.
  if (needs_you || !approvals.empty()) {
    std::optional<model::Runtime> rt = core_.current(tx, s);
    // Without a current runtime the session is left out, even if it has unread messages.
    if (!rt) return std::nullopt;
    std::vector<model::Request> reqs;
    if (needs_you) reqs = dal::OpenRequestsOf(tx, rt->ID);
    reqs.insert(reqs.end(), approvals.begin(), approvals.end());
    std::stable_sort(
        reqs.begin(), reqs.end(),
        [](const model::Request& a, const model::Request& b) { return a.CreatedAt < b.CreatedAt; });
    for (const model::Request& q : reqs) w.item->Requests->push_back(PackRequest(q));
    w.needs = true;
    // The list is sorted by creation, so the front is the oldest request; with no request, the
    // time the runtime was last observed stands in.
    w.since = reqs.empty() ? rt->ObservedAt : reqs.front().CreatedAt;
  }
  const bool busy = needs_you || sum.Status == api::SessionStatus::STARTING ||
                    sum.Status == api::SessionStatus::WORKING;
  const bool reply = replies == Replies::kAll || (replies == Replies::kIdle && !busy);
  if (sum.Unread && reply) {
    // Walked from the back up to the first message by the agent. If none of the 20 is the agent's,
    // LastReply stays unset.
    std::vector<model::Message> latest = dal::LatestMessages(tx, s.ID, 0, kReplyWindow);
    for (auto it = latest.rbegin(); it != latest.rend(); ++it) {
      if (it->Author != model::Author::kAgent) continue;
      conv_.soFar(*it);
      w.item->LastReply = PackMessage(*it);
      if (!w.needs) w.since = it->UpdatedAt;
      break;
    }
  }
  // Reached when replies were not asked for, the session is busy under kIdle, or no agent message
  // was found. It keeps since set for the sort and for the timestamp below.
  if (sum.Unread && !w.needs && !w.since) w.since = s.UpdatedAt;
  if (!w.needs && !sum.Unread) return std::nullopt;
  w.item->Since = hostcontract::Timestamp(*w.since);
  return w;
}

}  // namespace quav::session::service
