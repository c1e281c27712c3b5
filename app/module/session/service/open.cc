// Opening sessions: make sure a session has a run, after ending the live one for a fresh
// conversation or a restart, and answer its summary. Each inner step (the end, the start) is a
// write of its own under the open's command id, so a retried open replays what completed and
// goes on from the first step that did not.
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/opening.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/statuses.h"
#include "base/ascii.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kEndWait = 10 * base::kSecond;

// A refusal that names no field, such as another start having got there first: the open then
// answers with what the store shows.
std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

}  // namespace

Opening::Opening(Core& core, Needs needs)
    : Part(core), needs_(std::move(needs)), harnesses_(*needs_.Harnesses) {}

api::OpenSessionResult Opening::Open(const api::OpenSessionRequest& req) {
  return open(req, nullptr, false);
}

api::OpenSessionResult Opening::open(const api::OpenSessionRequest& req,
                                     const api::SessionReference* hold, bool want) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const bool fresh = req.Fresh.value_or(false);
  const bool restart = req.Restart.value_or(false);
  if (fresh && restart) throw fail::SessionRestartFreshCannotCombined();
  const std::string payload = receipt::PayloadOf(req);
  // Released in the reverse order of taking: the opening mutex, the session's lock, the claim.
  receipt::Commands::Claim claimed = commands_.Take(command_id, payload);
  OnExit unlock{core_.lockSession(req.ID)};
  std::lock_guard opening(core_.opening());

  if (hold != nullptr && !needs_.Holders->referenceAllowed(*hold))
    throw fail::SessionPageNoLongerHoldsSession();
  if (auto stored = commands_.receipts().Replay<api::OpenSessionResult>(command_id, payload))
    return *stored;
  OpenFacts f = openFacts(req, hold, want);
  if (f.live && (fresh || (restart && !f.held))) {
    endRun(req.ID, command_id, restart ? "sessionopenrestartend" : "sessionopenend", restart);
    f = openFacts(req, hold, want);
  }
  const base::Time at = core_.now();
  if (!f.live) {
    api::StartSessionRequest start;
    start.WriteMeta = Meta(command_id);
    start.ID = req.ID;
    start.Resume = f.resumable;
    try {
      needs_.StartAs(start, "sessionopenstart", f.had && !fresh,
                     req.UnarchiveConversation.value_or(false));
    } catch (...) {
      if (!FieldlessPrecondition(std::current_exception())) throw;
    }
    if (fresh && f.had) noteFresh(req.ID, command_id, at);
  }
  api::OpenSessionResult prepared;
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      prepared.Summary = std::make_shared<api::SessionSummary>(core_.summary(tx, s));
      prepared.Receipt = hostcontract::Receipt(command_id, s.Version, at);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::OpenSessionResult r;
  r = commands_.receipts().Written<api::OpenSessionResult>(command_id, payload,
                                                           [&](store::Tx&) { return prepared; });
  return r;
}

Opening::OpenFacts Opening::openFacts(const api::OpenSessionRequest& req,
                                      const api::SessionReference* hold, bool want) {
  const bool fresh = req.Fresh.value_or(false);
  OpenFacts f;
  try {
    st_->Read([&](store::Tx& tx) {
      f = OpenFacts{};
      model::Session s = core_.load(tx, req.ID);
      if (s.State != model::State::kActive) {
        throw fail::SessionOnlyActiveSessionOpens(
            base::AsciiLower(api::String(static_cast<api::SessionState>(s.State))), s.ID);
      }
      if (req.Restart.value_or(false)) needs_.FolderThere(s);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      f.live = rt && rt->Live();
      f.had = rt.has_value();
      // Starts on a holder's behalf never retry a failed or untrusted run on their own.
      if (hold != nullptr && !f.live && !want &&
          ((rt && rt->StopIntent == "untrusted") ||
           needs_.Statuses->status(tx, s, rt).first == api::SessionStatus::ERROR)) {
        throw fail::SessionOpenSessionAgainRetryRun();
      }
      if (!f.live && f.had && !fresh) f.resumable = canResume(tx, s);
      if (f.live) f.held = core_.heldRequest(tx, *rt);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return f;
}

bool Opening::canResume(store::Tx& tx, const model::Session& s) {
  harnesses_.Capabilities(s.Harness, api::Code::FAILED_PRECONDITION);
  std::shared_ptr<harness::Adapter> adapter = core_.adapterOf(s.Harness);
  if (!dal::HarnessConversation(tx, s.ID).empty()) return true;
  if (!adapter) return false;
  return needs_.ForkStart(tx, adapter, s).has_value();
}

void Opening::noteFresh(const std::string& session_id, const std::string& command_id,
                        base::Time at) {
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = core_.current(tx, core_.load(tx, session_id));
      if (!rt) throw fail::SessionHasNotRunYet();
      HostNote note;
      note.ext = "fresh:" + Hash8({command_id});
      note.kind = "fresh";
      note.text = "A new conversation began; the agent no longer sees the messages above.";
      needs_.Conversation->writeHost(tx, *rt, at, note);
    });
  } catch (const std::exception& e) {
    log_.Warn("a new conversation could not be told",
              {{"session", session_id}, base::log::Err("error", e)});
    return;
  }
  core_.notify(session_id);
}

void Opening::endRun(const std::string& session_id, const std::string& command_id,
                     const std::string& service, bool restart) {
  bool settings_change = false;
  if (restart) {
    try {
      st_->Read([&](store::Tx& tx) {
        model::Session s = core_.load(tx, session_id);
        if (std::shared_ptr<LiveRun> run = core_.runOf(s.RuntimeID)) {
          std::lock_guard lock(run->stateMu);
          settings_change =
              run->preferences.Model != s.Model || run->preferences.Effort != s.Effort;
        }
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
  }
  api::ShutdownSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = command_id;
  req.ID = session_id;
  endAndWait(req, service, settings_change);
}

void Opening::endAndWait(const api::ShutdownSessionRequest& req, const std::string& service,
                         bool settings_change) {
  const base::Context limit = ctx_.WithTimeout(kEndWait);
  api::ShutdownSessionResult r = needs_.Shutdown(req, service, settings_change);
  if (!r.Runtime) return;
  const std::string stopped = r.Runtime->ID;
  for (;;) {
    std::shared_ptr<base::Signal> changed = needs_.Statuses->StatusChanged();
    bool ended = false;
    try {
      st_->Read([&](store::Tx& tx) {
        model::Session s = core_.load(tx, req.ID);
        std::optional<model::Runtime> rt = core_.current(tx, s);
        ended = !rt || rt->ID != stopped || !rt->Live();
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    if (ended) return;
    if (!changed->Wait(limit)) {
      throw fail::SessionRunDidNotEndWithin().Because(
          std::make_exception_ptr(base::Error(ErrRunDidNotEnd)));
    }
  }
}

std::optional<harness::Fork> RunEngine::forkStart(store::Tx& tx,
                                                  const std::shared_ptr<harness::Adapter>& adapter,
                                                  const model::Session& s) {
  if (s.ForkConversation.empty() || !adapter || !adapter->Features().Fork) return std::nullopt;
  // Once a later run of the fork took turns, it goes on from its own conversation.
  if (dal::TurnAfter(tx, s.ID, 1)) return std::nullopt;
  return harness::Fork{s.ForkConversation, s.ForkTurn};
}

bool FieldlessPrecondition(const std::exception_ptr& err) {
  const auto* f = base::As<fail::Error>(err);
  return f && f->Code() == api::Code::FAILED_PRECONDITION && f->Field().empty();
}

}  // namespace quav::session::service
