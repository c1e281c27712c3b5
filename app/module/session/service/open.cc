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
#include "app/module/session/service/service.h"
#include "base/ascii.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A refusal that names no field, such as another start having got there first: the open then
// answers with what the store shows.
std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

}  // namespace

api::OpenSessionResult Service::Open(const api::OpenSessionRequest& req) {
  return open(req, nullptr, false);
}

api::OpenSessionResult Service::open(const api::OpenSessionRequest& req,
                                     const api::SessionReference* hold, bool want) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const bool fresh = req.Fresh.value_or(false);
  const bool restart = req.Restart.value_or(false);
  if (fresh && restart) throw fail::SessionRestartFreshCannotCombined();
  const std::string payload = receipt::PayloadOf(req);
  // Released in the reverse order of taking: the opening mutex, the session's lock, the claim.
  receipt::Commands::Claim claimed = commands_.Take(command_id, payload);
  OnExit unlock{lockSession(req.ID)};
  std::lock_guard opening(opening_);

  if (hold != nullptr && !holders_.referenceAllowed(*hold))
    throw fail::SessionPageNoLongerHoldsSession();
  if (auto stored = commands_.receipts().Replay<api::OpenSessionResult>(command_id, payload))
    return *stored;
  OpenFacts f = openFacts(req, hold, want);
  if (f.live && (fresh || (restart && !f.held))) {
    endRun(req.ID, command_id, restart ? "sessionopenrestartend" : "sessionopenend", restart);
    f = openFacts(req, hold, want);
  }
  const base::Time at = now();
  if (!f.live) {
    api::StartSessionRequest start;
    start.WriteMeta = Meta(command_id);
    start.ID = req.ID;
    start.Resume = f.resumable;
    try {
      startAs(start, "sessionopenstart", f.had && !fresh,
              req.UnarchiveConversation.value_or(false));
    } catch (...) {
      if (!FieldlessPrecondition(std::current_exception())) throw;
    }
    if (fresh && f.had) noteFresh(req.ID, command_id, at);
  }
  api::OpenSessionResult prepared;
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = load(tx, req.ID);
      prepared.Summary = std::make_shared<api::SessionSummary>(summary(tx, s));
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

Service::OpenFacts Service::openFacts(const api::OpenSessionRequest& req,
                                      const api::SessionReference* hold, bool want) {
  const bool fresh = req.Fresh.value_or(false);
  OpenFacts f;
  try {
    st_->Read([&](store::Tx& tx) {
      f = OpenFacts{};
      model::Session s = load(tx, req.ID);
      if (s.State != model::State::kActive) {
        throw fail::SessionOnlyActiveSessionOpens(
            base::AsciiLower(api::String(static_cast<api::SessionState>(s.State))));
      }
      if (req.Restart.value_or(false)) sessionFolderThere(s);
      std::optional<model::Runtime> rt = current(tx, s);
      f.live = rt && rt->Live();
      f.had = rt.has_value();
      // Starts on a holder's behalf never retry a failed or untrusted run on their own.
      if (hold != nullptr && !f.live && !want &&
          ((rt && rt->StopIntent == "untrusted") ||
           statuses_.status(tx, s, rt).first == api::SessionStatus::ERROR)) {
        throw fail::SessionOpenSessionAgainRetryRun();
      }
      if (!f.live && f.had && !fresh) f.resumable = canResume(tx, s);
      if (f.live) f.held = heldRequest(tx, *rt);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return f;
}

bool Service::canResume(store::Tx& tx, const model::Session& s) {
  harnesses_.Capabilities(s.Harness, api::Code::FAILED_PRECONDITION);
  std::shared_ptr<harness::Adapter> adapter = adapterOf(s.Harness);
  if (!dal::HarnessConversation(tx, s.ID).empty()) return true;
  if (!adapter) return false;
  return forkStart(tx, adapter, s).has_value();
}

std::optional<harness::Fork> Service::forkStart(store::Tx& tx,
                                                const std::shared_ptr<harness::Adapter>& adapter,
                                                const model::Session& s) {
  if (s.ForkConversation.empty() || !adapter || !adapter->Features().Fork) return std::nullopt;
  // Once a later run of the fork took turns, it goes on from its own conversation.
  if (dal::TurnAfter(tx, s.ID, 1)) return std::nullopt;
  return harness::Fork{s.ForkConversation, s.ForkTurn};
}

void Service::noteFresh(const std::string& session_id, const std::string& command_id,
                        base::Time at) {
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = current(tx, load(tx, session_id));
      if (!rt) throw fail::SessionHasNotRunYet();
      HostNote note;
      note.ext = "fresh:" + Hash8({command_id});
      note.kind = "fresh";
      note.text = "A new conversation began; the agent no longer sees the messages above.";
      conv_.writeHost(tx, *rt, at, note);
    });
  } catch (const std::exception& e) {
    log_.Warn("a new conversation could not be told",
              {{"session", session_id}, base::log::Err("error", e)});
    return;
  }
  notify(session_id);
}

bool FieldlessPrecondition(const std::exception_ptr& err) {
  const auto* f = base::As<fail::Error>(err);
  return f && f->Code() == api::Code::FAILED_PRECONDITION && f->Field().empty();
}

}  // namespace quav::session::service
