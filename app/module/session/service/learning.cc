// When a session's turns have settled, so that account memory learns from them without catching
// a conversation in the middle: idle for half an hour, archived, or marked done in the account.
#include <set>

#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/port/server.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Measured from the first pass that saw the session idle, not from its last message.
constexpr base::Duration kSettleIdle = 30 * base::kMinute;
// The least time between two tellings of memory about the same session.
constexpr base::Duration kTellAgain = 30 * base::kSecond;

}  // namespace

// Restarts the half hour for every session but keeps learningAsked, so the pause between tellings
// still holds.
void Reports::forgetLearning() {
  std::lock_guard lock(learn_.mu);
  learn_.learningIdle.clear();
}

// Runs one pass over the sessions memory still has to learn from. A failure on one session is
// logged and the rest go on; learn_.mu is taken only around the maps, never across the store or
// memory calls.
void Reports::learnSettled(const base::Context& ctx, const port::Login& login) {
  if (opt_.Memories == nullptr || !opt_.UploadMessages) return;
  std::vector<std::string> pending;
  try {
    pending = opt_.Memories->PendingLearningSessions(ctx);
  } catch (const std::exception& e) {
    log_.Warn("memory: pending Sessions not read", {base::log::Err("error", e)});
    return;
  }
  {
    const std::set<std::string> still(pending.begin(), pending.end());
    std::lock_guard lock(learn_.mu);
    // Sessions no longer pending lose their times, so the maps do not grow and learnNext does not
    // wake for them.
    std::erase_if(learn_.learningIdle, [&](const auto& e) { return !still.contains(e.first); });
    std::erase_if(learn_.learningAsked, [&](const auto& e) { return !still.contains(e.first); });
  }
  for (const std::string& id : pending) {
    if (ctx.Done()) return;
    const base::Time at = core_.now();
    // Taken before the store read and compared after it, so a session that moved in between is not
    // judged on an outdated status.
    const int64_t moved = statuses_.movedAt(id);
    bool found = false, archived = false, idle = false;
    try {
      st_->Read([&](store::Tx& tx) {
        found = archived = idle = false;
        std::optional<model::Session> s = dal::GetSession(tx, id);
        if (!s) return;
        found = true;
        // Set ahead of the early return below, so an archived session counts whatever its status.
        archived = s->State == model::State::kArchived;
        api::SessionStatus st = statuses_.status(tx, *s, core_.current(tx, *s)).first;
        if (st != api::SessionStatus::IDLE && st != api::SessionStatus::READY) return;
        // A running turn or an open request is no settled conversation, whatever the status.
        std::optional<model::Runtime> rt = core_.current(tx, *s);
        // Without a runtime nothing can be under way. A live one must also be at its prompt, while
        // an ended one needs only no open request and no running turn.
        idle = !rt || (!dal::HasOpenRequest(tx, rt->ID) && !dal::RunningTurn(tx, rt->ID) &&
                       (!rt->Live() || rt->Readiness == model::Readiness::kAtPrompt));
      });
    } catch (const std::exception& e) {
      log_.Warn("memory: Session lifecycle not read",
                {{"session", id}, base::log::Err("error", e)});
      // The idle time is left as it was: a failed read does not restart the half hour.
      continue;
    }
    if (!found) {
      try {
        opt_.Memories->ForgetSession(ctx, id);
      } catch (const std::exception& e) {
        log_.Warn("memory: a deleted Session's watermark not dropped",
                  {{"session", id}, base::log::Err("error", e)});
      }
      // Reached even when ForgetSession threw, so a deleted session leaves no times behind.
      std::lock_guard lock(learn_.mu);
      learn_.learningIdle.erase(id);
      learn_.learningAsked.erase(id);
      continue;
    }
    std::optional<base::Time> settled;
    {
      const bool unchanged = statuses_.movedAt(id) == moved;
      std::lock_guard lock(learn_.mu);
      if (unchanged && idle) {
        auto since = learn_.learningIdle.find(id);
        if (since == learn_.learningIdle.end()) {
          // The first idle sighting only starts the clock: seen at 10:00, the session is not
          // settled at 10:29 but is at 10:30.
          learn_.learningIdle[id] = at;
        } else if (at - since->second >= kSettleIdle) {
          settled = at;
        }
      } else {
        // Any movement or activity discards the time gathered; the next idle pass starts from
        // zero.
        learn_.learningIdle.erase(id);
      }
    }
    if (archived) {
      settled = at;
    } else if (opt_.Ops != nullptr) {
      base::Time done = opt_.Ops->SessionDone(login.Server, id);
      // An empty time means not marked done. Of two times the later wins: idle settled at 10:30
      // and done at 10:10 gives 10:30, while done alone gives 10:10.
      if (done != base::Time{} && (!settled || done > *settled)) settled = done;
    }
    if (!settled) continue;
    {
      std::lock_guard lock(learn_.mu);
      auto asked = learn_.learningAsked.find(id);
      if (asked != learn_.learningAsked.end() && at - asked->second < kTellAgain) continue;
      // Noted before the call, so a telling that fails also waits: after one at 10:00:00, a pass
      // at 10:00:20 skips the session and one at 10:00:30 tells again.
      learn_.learningAsked[id] = at;
    }
    try {
      opt_.Memories->LearnSettledSession(ctx, id, *settled);
    } catch (const std::exception& e) {
      log_.Warn("memory: settled Session not queued",
                {{"session", id}, base::log::Err("error", e)});
    }
  }
}

// The earliest time at which a pass could find something new, or none when no time is kept. Idle
// since 10:00 gives 10:30 and asked at 10:29:50 gives 10:30:20, so the answer is 10:30.
std::optional<base::Time> Reports::learnNext() {
  std::lock_guard lock(learn_.mu);
  std::optional<base::Time> next;
  auto earliest = [&](base::Time t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, t] : learn_.learningIdle) earliest(t + kSettleIdle);
  for (const auto& [id, t] : learn_.learningAsked) earliest(t + kTellAgain);
  return next;
}

}  // namespace quav::session::service
