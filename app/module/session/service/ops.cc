// Session ops that change a session's life, sent by another device of the account or kept
// locally while signed out: each step answers a result text, empty for success.
#include "app/module/session/service/ops.h"

#include <mutex>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/service.h"
#include "app/port/modules.h"
#include "base/ascii.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr char kGone[] = "the session is gone from its device";

// One pass over the local ops at a time in the whole process: two services never race for one
// op's placement.
std::mutex local_ops_mu;  // guards nothing but the pass itself

// The op's write under its RUNNING state: a repeated op replays it.
std::string RunningCommand(const api::SessionOp& op) { return "op-" + op.ID + "-running"; }
std::string RestartCommand(const api::SessionOp& op) { return "op-" + op.ID + "-restart"; }

const char* Word(api::SessionOpKind kind) {
  switch (kind) {
    case api::SessionOpKind::RENAME:
      return "renamed";
    case api::SessionOpKind::ARCHIVE:
      return "archived";
    case api::SessionOpKind::UNARCHIVE:
      return "unarchived";
    case api::SessionOpKind::SHUTDOWN:
      return "shut down";
    case api::SessionOpKind::START:
      return "started";
    case api::SessionOpKind::RESTART:
      return "restarted";
    default:
      return "changed";
  }
}

std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

}  // namespace

// The service's own actions: each goes through the operation a person would use, under the
// op's command id, so a repeated op replays its write.
class ServiceActions : public OpActions {
 public:
  explicit ServiceActions(Service* s) : s_(s) {}

  std::shared_ptr<api::Session> SessionOf(const std::string& session_id) override {
    std::shared_ptr<api::Session> out;
    s_->st_->Read([&](store::Tx& tx) {
      if (std::optional<model::Session> row = dal::GetSession(tx, session_id)) {
        out = std::make_shared<api::Session>(pack::Session(s_->devc_, *row));
      }
    });
    return out;
  }

  void OpRename(const std::string& command_id, const std::string& session_id,
                const std::string& title) override {
    api::UpdateSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Title = title;
    s_->Update(req);
  }

  void OpMove(const std::string& command_id, const std::string& session_id, bool archive) override {
    api::SessionMoveRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    if (archive) {
      s_->move(req, model::State::kActive, model::State::kArchived, "archived");
    } else {
      s_->move(req, model::State::kArchived, model::State::kActive, "unarchived");
    }
  }

  void OpShutdown(const std::string& command_id, const std::string& session_id) override {
    api::ShutdownSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    s_->shutdown(req, kSessionReceipts);
  }

  void OpResume(const std::string& session_id) override {
    auto still_down = [&] {
      bool down = false;
      s_->st_->Read([&](store::Tx& tx) {
        std::optional<model::Session> s = dal::GetSession(tx, session_id);
        if (!s || s->State != model::State::kActive) return;
        std::optional<model::Runtime> rt = s_->current(tx, *s);
        down = !rt || !rt->Live();
      });
      return down;
    };
    if (!still_down()) return;
    std::function<void()> unlock = s_->lockSession(session_id);
    struct Unlock {
      std::function<void()>& fn;
      ~Unlock() { fn(); }
    } unlocked{unlock};
    for (int attempt = 0;; ++attempt) {
      api::StartSessionRequest req;
      req.WriteMeta = Meta(s_->newID("op-local-"));
      req.ID = session_id;
      req.Resume = true;
      try {
        s_->startAs(req, "sessionopstart", true, false);
        return;
      } catch (...) {
        if (attempt > 0 || !still_down()) throw;
      }
    }
  }

  void OpRestart(const std::string& command_id, const std::string& session_id) override {
    api::OpenSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Restart = true;
    s_->open(req, nullptr, false);
  }

  bool OpSettings(const std::string& command_id, const std::string& session_id,
                  const std::optional<std::string>& model,
                  const std::optional<std::string>& effort) override {
    api::UpdateSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Model = model;
    req.Effort = effort;
    const api::UpdateSessionResult r = s_->Update(req);
    return r.Applies == api::SettingsApplied::NEXT_START && s_->sessionRun(session_id) != nullptr;
  }

  Rest AtRest(const std::string& session_id) override {
    return Rest{s_->AtPrompt(session_id), s_->inBackground(session_id)};
  }

  std::pair<std::string, bool> CreateStep(const api::SessionOp&) override {
    return {
        "the session could not be created: this host makes sessions from ops only once "
        "it is signed in",
        true};
  }

 private:
  Service* const s_;
};

std::unique_ptr<OpActions> OwnActions(Service* service) {
  return std::make_unique<ServiceActions>(service);
}

void Reports::publish() {
  // The work board's publisher reads the moved sessions itself; nothing to push from here.
}

std::string Reports::ownersFor(const api::SessionOp& op) {
  const std::string command_id = RunningCommand(op);
  try {
    if (!act_->SessionOf(op.SessionID)) return kGone;
    switch (op.Kind) {
      case api::SessionOpKind::RENAME:
        act_->OpRename(command_id, op.SessionID, op.Title.value_or(""));
        break;
      case api::SessionOpKind::ARCHIVE:
      case api::SessionOpKind::UNARCHIVE: {
        const bool archive = op.Kind == api::SessionOpKind::ARCHIVE;
        try {
          act_->OpMove(command_id, op.SessionID, archive);
        } catch (const fail::Error& e) {
          // Already where the op would move it: done.
          std::shared_ptr<api::Session> now = act_->SessionOf(op.SessionID);
          const api::SessionState want =
              archive ? api::SessionState::ARCHIVED : api::SessionState::ACTIVE;
          if (e.Code() != api::Code::FAILED_PRECONDITION || e.Field() != "state" || !now ||
              now->State != want) {
            throw;
          }
        }
        break;
      }
      case api::SessionOpKind::SHUTDOWN:
        act_->OpShutdown(command_id, op.SessionID);
        break;
      case api::SessionOpKind::START:
        act_->OpResume(op.SessionID);
        break;
      case api::SessionOpKind::RESTART:
        act_->OpRestart(command_id, op.SessionID);
        break;
      default:
        return std::string("the session could not be ") + Word(op.Kind) +
               ": this host does not carry out that op here";
    }
  } catch (...) {
    return std::string("the session could not be ") + Word(op.Kind) + ": " +
           FailText(std::current_exception());
  }
  publish();
  return "";
}

std::pair<std::string, bool> Reports::settingsFor(const api::SessionOp& op) {
  try {
    if (!act_->SessionOf(op.SessionID)) return {kGone, true};
  } catch (...) {
    return {"the model and effort could not be changed: " + FailText(std::current_exception()),
            true};
  }
  if (op.Requester != op.Owner)
    return {"only the session's owner changes its model and effort", true};
  bool restart = false;
  try {
    restart = act_->OpSettings(RunningCommand(op), op.SessionID, op.Model, op.Effort);
  } catch (...) {
    return {"the model and effort could not be changed: " + FailText(std::current_exception()),
            true};
  }
  if (restart) {
    OpActions::Rest rest = act_->AtRest(op.SessionID);
    // Working: asked again on a later pass, once the agent is back at its prompt.
    if (!rest.atPrompt) return {"", false};
    // Background work keeps the run; the new settings wait for its next start.
    if (!rest.background) {
      try {
        act_->OpRestart(RestartCommand(op), op.SessionID);
      } catch (...) {
        return {"the session could not be restarted for its new model and effort: " +
                    FailText(std::current_exception()),
                true};
      }
    }
  }
  publish();
  return {"", true};
}

void Reports::serveLocalOps() {
  if (opt_.LocalOps == nullptr) return;
  std::lock_guard pass(local_ops_mu);
  std::vector<api::SessionOp> ops;
  try {
    ops = opt_.LocalOps->OpenOps();
  } catch (const std::exception& e) {
    log_.Warn("the local ops could not be read", {base::log::Err("error", e)});
    return;
  }
  for (const api::SessionOp& op : ops) applyLocal(op);
}

void Reports::applyLocal(const api::SessionOp& op) {
  port::LocalOps* local = opt_.LocalOps;
  if (op.State == api::SessionOpState::ACCEPTED) {
    std::optional<base::Time> expires = base::ParseRFC3339(op.ExpiresAt);
    if (expires && *expires <= now()) {
      try {
        local->MoveOp(op.ID, api::SessionOpState::EXPIRED, "not run by its time");
      } catch (const std::exception& e) {
        log_.Warn("a local op's expiry not recorded", {{"op", op.ID}, base::log::Err("error", e)});
      }
      return;
    }
    bool moved = false;
    try {
      moved = local->MoveOp(op.ID, api::SessionOpState::RUNNING, "");
    } catch (const std::exception&) {
      moved = false;
    }
    if (!moved) return;  // another pass took it
  }
  std::string result;
  api::SessionMeta meta;
  meta.Session = op.SessionID;
  meta.Agent = op.Agent.value_or("");
  meta.Subject = op.SubjectID.value_or("");
  meta.CreatedAt = op.CreatedAt;
  auto exists = [&] {
    try {
      return act_->SessionOf(op.SessionID) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  };
  try {
    local->PlaceSession(meta);
  } catch (...) {
    result = "the session could not be placed: " + FailText(std::current_exception());
  }
  if (result.empty() && !exists()) {
    auto [text, finished] = act_->CreateStep(op);
    if (!finished) return;
    if (!text.empty() && exists()) text.clear();
    if (!text.empty()) {
      try {
        local->DropSession(op.SessionID);
      } catch (const std::exception& e) {
        log_.Warn("a local op's placement not dropped",
                  {{"op", op.ID}, base::log::Err("error", e)});
      }
    }
    result = std::move(text);
  }
  try {
    local->MoveOp(op.ID,
                  result.empty() ? api::SessionOpState::SUCCEEDED : api::SessionOpState::FAILED,
                  result);
  } catch (const std::exception& e) {
    log_.Warn("a local op's end not recorded; it is finished again at the next pass",
              {{"op", op.ID}, base::log::Err("error", e)});
  }
}

std::string FailText(const std::exception_ptr& err) {
  std::string text = base::TextOf(err);
  if (const auto* f = base::As<fail::Error>(err)) {
    const std::string own = f->what();
    if (size_t at = text.find(own); at != std::string::npos) {
      text.replace(at, own.size(), f->Message());
    }
  }
  return text;
}

}  // namespace quav::session::service
