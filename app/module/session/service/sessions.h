// The sessions themselves: creating one (the Agent it runs as, its folder, its harness and title,
// its worktree, and the row written through a command receipt so that a repeated request
// answers the first result), reading one with its summary, listing them page by page, and
// dropping the acknowledged logs of the idle ones. A create starts no harness process. The
// service owns one, which reaches the service through its core (core.h) and the workspace, the
// harness table, the reports, the statuses, the views, the packing and the holders through
// Sessions::Needs (built in service.cc).
//
// Lock order: the sessions hold no lock of their own. A create takes the Agent references' hold
// (the core's holdAgentReferences), then its command id's receipt and write; the reads and
// listings are store reads of their own, taking the statuses' and the holders' locks briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/workspace.h"
#include "base/duration.h"
// The requests and results of the creates, reads and listings.
#include "server/api/model/session.h"

namespace quav::session::harnesses {
class Harnesses;
}  // namespace quav::session::harnesses

namespace quav::session::service {

class Holders;
class Packing;
class Reports;
class Statuses;
class Views;

// How CreateAs makes a session beyond what the API request says: whose it is, where it runs,
// what it forks and what it is stored with. The zero Spec is a person's session as the request
// asks (Create); the host's own callers, forks and clones fill in the rest.
struct Spec {
  // What a host's own session is for ("secretary"); empty for a person's session. A host's own
  // session runs as no Agent, in Workdir with Harness; a person's takes both from its Agent.
  std::string Purpose;
  std::string Workdir;  // the folder of a host's own session
  std::string Harness;  // the harness of a host's own session
  // An Agent the caller already resolved; used only without the Agents option.
  std::shared_ptr<api::HostedAgent> Agent;
  std::string ID;  // the session id to use; empty for a new one
  // Stored on the session as given, never checked here.
  std::string SubjectID, ProjectID, CreatedBy;
  // The session to fork: its conversation is copied, and without a folder in the request the
  // fork works where it does (in a worktree of its own made from the parent's when it has one).
  std::string ForkOf;
  // The automation and the flow step the session was made for; stored as given.
  std::string Automation;
  std::optional<model::FlowStep> FlowStep;
  // A clone fetched for the session, which gets a worktree of it of its own; refused with a
  // Purpose, a ForkOf, a folder in the request or a carried worktree.
  std::optional<CloneReady> Clone;
};

class Sessions : private Part {
 public:
  // What the sessions take of the rest of the service beyond its core (core.h). The settings they
  // read through the core: Home, IsFolder, Agents and SessionTools.
  struct Needs {
    // The workspace, which makes a new session's worktree and copies a fork's conversation.
    service::Workspace* Workspace = nullptr;
    // The harness table, which says whether a harness is usable.
    harnesses::Harnesses* Harnesses = nullptr;
    // The reports, told that the sessions changed.
    service::Reports* Reports = nullptr;
    // The statuses of the sessions, and their watchers told of a change.
    service::Statuses* Statuses = nullptr;
    // The views, which give a session's activity.
    service::Views* Views = nullptr;
    // The packing, which packs a summary's runtime.
    service::Packing* Packing = nullptr;
    // The holders, which count a session's shutdowns.
    service::Holders* Holders = nullptr;
  };

  Sessions(Core& core, Needs needs);

  api::CreateSessionResult Create(const api::CreateSessionRequest& req);
  // With the id the account server chose (spec.ID, refused unless "se_" and 32 hex digits).
  api::CreateSessionResult CreateWith(const api::CreateSessionRequest& req, const Spec& spec);
  api::CreateSessionResult CreateAs(const api::CreateSessionRequest& req, const Spec& spec);
  // The cleaned absolute folder, which must exist and be a folder.
  std::string CheckWorkdir(const std::string& path);
  api::GetSessionResult Get(const api::GetSessionRequest& req);
  // The person's sessions, never the host's own.
  api::ListSessionsResult List(const api::ListSessionsRequest& req);
  // The sessions of one host purpose; only cursor, limit and state of the request count.
  api::ListSessionsResult ListPurpose(const std::string& purpose,
                                      const api::ListSessionsRequest& req);
  // The sessions automations made, whatever their purpose; only cursor, limit and state count.
  api::ListSessionsResult ListAutomated(const api::ListSessionsRequest& req);
  // The session's purpose: empty for a person's session, "secretary" for the secretary's.
  std::string Purpose(const std::string& session_id);
  // Drops the acknowledged logs of the sessions idle for longer than the age, one commit per
  // session; the rows dropped. A failing commit ends the pass with its error.
  int64_t DropAcknowledgedLogs(base::Duration age, const std::map<std::string, dal::Acked>& acked);
  // Inside a transaction: the session's summary as the API packs it.
  api::SessionSummary summary(store::Tx& tx, const model::Session& s);

  // The home folder; whether the path is a folder (throws when it cannot be looked at).
  std::string home();
  bool isFolder(const std::string& path);
  // The Agent of the name as this device hosts it; refused when none can be asked.
  std::shared_ptr<api::HostedAgent> agentNamed(const std::string& name);

  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

 private:
  std::string cleanWorkdir(const std::string& path);
  api::ListSessionsResult list(const api::ListSessionsRequest& req, const dal::Filter& filter);

  const Needs needs_;
  Workspace& ws_;
  harnesses::Harnesses& harnesses_;
  Reports& reports_;
  Statuses& statuses_;
  Views& views_;
  Packing& packing_;
  Holders& holders_;
};

}  // namespace quav::session::service
