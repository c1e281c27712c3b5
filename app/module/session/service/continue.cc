// Continuing the sessions an outage stopped: one host turn each, once per command id, one session
// at a time per harness; with session.outage_continue "auto" the host continues a harness's
// stopped sessions itself as soon as a turn of that harness completes.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/outage.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/outages.h"
#include "app/module/session/service/prompts.h"
#include "base/tasks.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/pkg/prompt/value.h"

namespace quav::session::service {

namespace {

// Names the prompt text and also the kind of host turn. HostTurnTyped and SubmitHost must be given
// the same kind, or a repeated command would not be matched to the turn it already typed.
constexpr char kKind[] = "continued";

api::ContinueSessionRequest ContinueReq(const std::string& command_id,
                                        const std::string& session_id) {
  // Lets the automatic path call ContinueSession like an outside request, with the same checks and
  // the same queueing.
  api::ContinueSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = command_id;
  req.ID = session_id;
  return req;
}

}  // namespace

std::string Outages::continueText(const std::string& harness) {
  return Prompts().Text(kKind, prompt::Value(prompt::Value::Map{
                                   {"Harness", prompt::Value(UpperFirst(harness))},
                               }));
}

// Returns true when the caller is to submit now, and false when the session waits in the harness's
// line. If s1 holds the harness, s2 and s3 are queued in that order, while another call for s1
// gets true again.
bool Outages::take(const std::string& harness, const std::string& session, const std::string& cmd) {
  std::lock_guard lock(mu_);
  // A harness seen for the first time gets an empty entry here, which counts as free.
  std::string& going = going_[harness];
  if (going.empty() || going == session) {
    going = session;
    return true;
  }
  std::vector<Queued>& line = queue_[harness];
  for (const Queued& q : line) {
    if (q.session == session) return false;  // a repeat keeps its first command id
  }
  line.push_back(Queued{session, cmd});
  return false;
}

std::optional<Outages::Queued> Outages::ended(const std::string& harness,
                                              const std::string& session, bool failed_again) {
  // The place is given up and handed on under one lock, so no call to take can slip in ahead of
  // the line.
  std::lock_guard lock(mu_);
  auto going = going_.find(harness);
  // Turns of sessions that do not hold the place also end up here; they must not move the line.
  if (going == going_.end() || going->second != session) return std::nullopt;
  going_.erase(going);
  auto line = queue_.find(harness);
  if (line == queue_.end()) return std::nullopt;
  if (failed_again || line->second.empty()) {
    // Still down: the rest stay stopped.
    queue_.erase(line);
    return std::nullopt;
  }
  // With s1 going and s2, s3 waiting, s2 is returned and recorded as going, and s3 stays in line.
  // The caller must then submit s2 or drop it, since the harness is held in its name from here on.
  Queued next = line->second.front();
  line->second.erase(line->second.begin());
  if (line->second.empty()) queue_.erase(line);
  going_[harness] = next.session;
  return next;
}

std::optional<Outages::Queued> Outages::dropped(const std::string& harness,
                                                const std::string& session) {
  // A session that could not be submitted says nothing about the harness being down, so the line
  // moves on instead of being discarded.
  return ended(harness, session, false);
}

std::string Outages::harnessOfRun(store::Tx& tx, const model::Runtime& rt,
                                  const std::shared_ptr<LiveRun>& run) {
  // The live run's own value spares a read of the session. An empty result means neither source
  // knew the harness, and the callers then do nothing.
  if (run && !run->harness.empty()) return run->harness;
  std::optional<model::Session> s = dal::GetSession(tx, rt.SessionID);
  return s ? s->Harness : "";
}

void Outages::harnessAnswered(store::Tx& tx, const model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, base::Time at) {
  const std::string harness = harnessOfRun(tx, rt, run);
  if (harness.empty()) return;
  // Recorded whether or not automatic continuing is on.
  completed(harness, at);
  if (!automatic()) return;
  // The caller is still inside its store transaction, so the continuing, which does its own reads
  // and submits, runs as a task. The task captures copies because the runtime row may be gone by
  // then.
  tasks_.Start([this, harness, answering = rt.SessionID](std::stop_token) {
    continueStopped(harness, answering);
  });
}

void Outages::continuedEnded(store::Tx& tx, const model::Runtime& rt,
                             const std::shared_ptr<LiveRun>& run, const model::Turn& turn) {
  const std::string harness = harnessOfRun(tx, rt, run);
  if (harness.empty()) return;
  // Only a turn that failed for an outage reason discards the line; another kind of end lets the
  // next session go.
  const bool again = turn.State == model::TurnState::kFailed && dal::OutageReason(turn.EndReason);
  continueAfter(harness, ended(harness, turn.SessionID, again));
}

void Outages::continueStopped(const std::string& harness, const std::string& answering) {
  std::vector<dal::Stopped> list;
  try {
    st_->Read([&](store::Tx& tx) { list = stopped(tx); });
  } catch (const std::exception& e) {
    log_.Warn("an outage's sessions were not continued",
              {{"harness", harness}, base::log::Err("error", e)});
    return;
  }
  for (const dal::Stopped& s : list) {
    // The session whose turn just completed is skipped. Of the others, the first to take the free
    // harness is submitted and the rest queue up behind it.
    if (s.Harness != harness || s.SessionID == answering) continue;
    if (ctx_.Cancelled()) return;
    // The same for every attempt made for one failure, so that none types twice.
    const std::string cmd =
        "outage-continue-" + s.SessionID + "-" + std::to_string(base::UnixMilli(s.FailedAt));
    // One session's failure is logged and the loop goes on to the next. For session s1 that failed
    // at 5000 ms the command id is "outage-continue-s1-5000".
    try {
      ContinueSession(ContinueReq(cmd, s.SessionID));
    } catch (const std::exception& e) {
      log_.Warn("a stopped session was not continued",
                {{"session", s.SessionID}, base::log::Err("error", e)});
    }
  }
}

void Outages::continueAfter(const std::string& harness, std::optional<Queued> next) {
  if (!next) return;
  tasks_.Start([this, harness, next = std::move(next)](std::stop_token) mutable {
    // Tries the waiting sessions in order until one is submitted. If s2 throws, dropped frees its
    // place and returns s3, and the loop ends when the line is empty or the service is cancelled.
    while (next && !ctx_.Cancelled()) {
      try {
        std::string of;
        st_->Read([&](store::Tx& tx) { of = core_.load(tx, next->session).Harness; });
        // Uses the command id the session was queued with, so a later repeat of that command is
        // recognised as typed.
        needs_.Delivery->SubmitHost(next->cmd, next->session, kKind, "", continueText(of));
        return;  // the harness's line now waits for this session's turn to end
      } catch (const std::exception& e) {
        log_.Warn("a stopped session was not continued",
                  {{"session", next->session}, base::log::Err("error", e)});
      }
      next = dropped(harness, next->session);
    }
  });
}

api::ContinueSessionResult Outages::ContinueSession(const api::ContinueSessionRequest& req) {
  const std::string cmd = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  model::Session s;
  bool stopped_now = false;
  // The session and its stopped state come from one read, so they describe the same moment.
  try {
    st_->Read([&](store::Tx& tx) {
      s = core_.load(tx, req.ID);
      stopped_now = dal::StoppedAmong(tx, {req.ID}).size() == 1;
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  const std::string text = continueText(s.Harness);
  api::ContinueSessionResult out;
  out.Receipt = hostcontract::Receipt(cmd, std::nullopt, core_.now());
  // A continue already typed under this command id succeeds again, stopped or not.
  bool typed = false;
  try {
    typed = needs_.Delivery->HostTurnTyped(cmd, req.ID, kKind, "", text);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (typed) return out;
  // Must come after the typed check: a session that was continued may no longer count as stopped,
  // and a repeat of its command would then fail.
  if (!stopped_now) throw fail::SessionNotStoppedByOutage();
  failed(req.ID);
  if (!take(s.Harness, req.ID, cmd)) return out;  // it waits in its harness's line
  try {
    needs_.Delivery->SubmitHost(cmd, req.ID, kKind, "", text);
  } catch (...) {
    // The place taken above has to be handed on before the error leaves, or the sessions queued
    // behind this one would wait for a turn that was never submitted.
    continueAfter(s.Harness, dropped(s.Harness, req.ID));
    throw;
  }
  return out;
}

}  // namespace quav::session::service
