// Archiving and deleting sessions: a session moved between ACTIVE and ARCHIVED (its live run
// settled and stopped as it is archived), and a session deleted with everything the host keeps
// for it (its run ended and waited for, its attachments, its ops' rows, its worktree's git). The
// service owns one, which reaches the service through its core (core.h) and the stopping, the
// opening and the workspace's git through Archiving::Needs (built in service.cc).
//
// Lock order: the archiving holds no lock of its own. An archive settles the run before its
// write (as the stopping says: stopping.h) and stops it inside the write; a delete ends its run
// (the opening's endRun: its claim, the per-session lock and `opening_`) before its own write,
// and removes what the host kept once the write has landed, with no lock held.
#pragma once

#include <functional>
#include <string>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
// The requests and results of the moves and the deletes.
#include "server/api/model/session.h"

namespace quav::session::service {

class Opening;
class Stopping;

class Archiving : private Part {
 public:
  // What the archiving takes of the rest of the service beyond its core (core.h). The settings
  // it reads through the core: DataDir and LocalOps.
  struct Needs {
    // Drops the git a deleted session's worktree leaves (Workspace::dropDeletedGit).
    std::function<void(const model::Session&)> DropDeletedGit;
    // The stopping, which settles and stops the live run of a session archived.
    service::Stopping* Stopping = nullptr;
    // The opening, which ends a deleted session's run and waits for its end (Opening::endRun).
    service::Opening* Opening = nullptr;
  };

  Archiving(Core& core, Needs needs);

  api::SessionMoveResult Archive(const api::SessionMoveRequest& req);
  api::SessionMoveResult Unarchive(const api::SessionMoveRequest& req);
  api::DeleteSessionResult Delete(const api::DeleteSessionRequest& req);
  // The session moved from one state to the other under the verb ("archived", "unarchived"),
  // idempotent by command id.
  api::SessionMoveResult move(const api::SessionMoveRequest& req, model::State from,
                              model::State to, const std::string& verb);

  Archiving(const Archiving&) = delete;
  Archiving& operator=(const Archiving&) = delete;

 private:
  // What the host kept of a deleted session beyond its rows: its attachments, its ops' rows.
  void forget(const std::string& session_id);

  const Needs needs_;
};

}  // namespace quav::session::service
