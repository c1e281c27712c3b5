// Opening sessions: a session made sure to have a run, after its live one ended for a fresh
// conversation or a restart, and its summary answered; each inner step (the end, the start) a
// write of its own under the open's command id, so that a retried open replays what completed
// and goes on from the first step that did not. The ending of a run and the wait for its end are
// shared with deleting, restarting and the commands. The service owns one, which reaches the
// service through its core (core.h) and the run engine's start and shutdown, the holders, the
// statuses and the conversation through Opening::Needs (built in service.cc).
//
// Lock order: the opening holds no lock of its own. An open takes its command id's claim, the
// per-session lock and `opening_` (the core's opening), in that order, and ends and starts the
// run under them; endRun and endAndWait are called with those held by their caller, the
// shutdown they make taking none again, and wait for the run's end with no lock of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "base/time.h"
// The requests and results of the opens, the starts and the shutdowns it makes.
#include "server/api/model/session.h"

namespace quav::session::service {

class Conversation;
class Holders;
class Statuses;

class Opening : private Part {
 public:
  // What the opening takes of the rest of the service beyond its core (core.h).
  struct Needs {
    // Starts a run (Starting::startAs: the request, the receipt service, resume, unarchive), with
    // the per-session lock and `opening_` held.
    std::function<void(const api::StartSessionRequest&, const std::string&, bool, bool)> StartAs;
    // The shutdown under the receipt service (RunEngine::shutdown: the request, the receipt
    // service, whether it is a restart for new settings).
    std::function<api::ShutdownSessionResult(const api::ShutdownSessionRequest&, const std::string&,
                                             bool)>
        Shutdown;
    // Throws unless the session's folder is there (Starting::folderThere).
    std::function<void(const model::Session&)> FolderThere;
    // Inside a read: how the session's next run starts on the conversation it was forked from
    // (RunEngine::forkStart); none when it goes on from its own.
    std::function<std::optional<harness::Fork>(store::Tx&, const std::shared_ptr<harness::Adapter>&,
                                               const model::Session&)>
        ForkStart;
    // The harness table, which says what each harness can do.
    harnesses::Harnesses* Harnesses = nullptr;
    // The holders, which say whether a hold may still open the session.
    service::Holders* Holders = nullptr;
    // The statuses, whose status of a failed run keeps a holder from retrying it.
    service::Statuses* Statuses = nullptr;
    // The conversation, which takes the host's note of a fresh one.
    service::Conversation* Conversation = nullptr;
  };

  Opening(Core& core, Needs needs);

  // OpenSession: makes sure the session has a run (ending the live one first for `fresh` or
  // `restart`) and answers its summary; idempotent by command id, each inner step too.
  api::OpenSessionResult Open(const api::OpenSessionRequest& req);
  // Open for a hold (none: the caller's own open), and whether a start is wanted even after a
  // failure.
  api::OpenSessionResult open(const api::OpenSessionRequest& req, const api::SessionReference* hold,
                              bool want);
  // Ends the session's live run under the command id and receipt service and waits for its end;
  // a restart whose settings changed is a restart for new settings.
  void endRun(const std::string& session_id, const std::string& command_id,
              const std::string& service, bool restart);
  // The shutdown, then the wait for the run it stopped to end; throws ErrRunDidNotEnd after the
  // wait's limit.
  void endAndWait(const api::ShutdownSessionRequest& req, const std::string& service,
                  bool settings_change);
  // Inside a read: whether the session's next run can resume its conversation.
  bool canResume(store::Tx& tx, const model::Session& s);

  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

 private:
  struct OpenFacts {
    bool live = false;       // the current runtime is STARTING or READY
    bool had = false;        // the session has a current runtime at all
    bool resumable = false;  // read only when not live, had and not fresh
    bool held = false;       // read only when live: waiting on its folder-trust question
  };
  OpenFacts openFacts(const api::OpenSessionRequest& req, const api::SessionReference* hold,
                      bool want);
  void noteFresh(const std::string& session_id, const std::string& command_id, base::Time at);

  const Needs needs_;
  harnesses::Harnesses& harnesses_;
};

}  // namespace quav::session::service
