// The views of what a session's agent is doing and has around it: the activity view of one
// session (the changes of its work place, its subagents, its background tasks and its usage),
// the activity figures of an Agent, and the MCP tool servers of its running sessions. The
// service owns one, which reaches the service through its core (core.h) and the delivery part
// through Views::Needs; nothing here reaches the service's insides, and nothing here writes.
//
// Lock order: the views hold no lock of their own. They take, one at a time and never one under
// another of theirs: store read transactions (the service's `runsMu_` under them, through
// the delivery's liveConversation), `runsMu_` (through RunSessions and the core's runOf, a
// leaf), and a live run's `stateMu`, then once it is released its `outputsMu`, each for a short
// copy. No lock is held over a harness call, a git run or a file read, and none of the service's
// is held as they are called (Get reads the activity view after its store read).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/live_run.h"
#include "base/context.h"
#include "base/time.h"

namespace quav::api {
struct AgentMCPSession;
struct ControlSessionMCPServerRequest;
struct ControlSessionMCPServerResult;
struct GetAgentActivityRequest;
struct GetAgentActivityResult;
struct ListAgentMCPServersRequest;
struct ListAgentMCPServersResult;
struct SessionActivity;
struct SessionSummary;
struct TaskActivity;
}  // namespace quav::api

namespace quav::session::service {

class Delivery;

class Views : private Part {
 public:
  // What the views take of the rest of the service beyond its core (core.h).
  // The settings they read through the core: the activity timeout, the harness table and the
  // adapters.
  struct Needs {
    // The delivery part, which finds a session's live run to ask its harness and refuses a
    // session with none (Delivery::liveConversation).
    service::Delivery* Delivery = nullptr;
    // Whether the path is a folder (the service's IsFolder option, else the disk); throws when
    // it cannot be looked at.
    std::function<bool(const std::string&)> IsFolder;
    // The sessions of every live run filed now.
    std::function<std::set<std::string>()> RunSessions;
  };

  Views(Core& core, Needs needs);
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  // ---- an Agent's activity figures (agent_activity.cc) and MCP servers (mcp.cc) ----
  api::GetAgentActivityResult AgentActivity(const api::GetAgentActivityRequest& req);
  api::ListAgentMCPServersResult ListAgentMCPServers(const api::ListAgentMCPServersRequest& req);
  api::ControlSessionMCPServerResult ControlSessionMCPServer(
      const api::ControlSessionMCPServerRequest& req);

  // ---- the activity view and the workspace's git reads (session_activity.cc, git_reads.cc) ----
  // What Get reads for a session's activity inside its store read.
  struct ActivityInput {
    std::string directory, conversation;
    std::optional<model::Worktree> worktree;
    model::Session session;
    model::SessionUsage usage;
  };
  // The activity view; never fails: each part says what it could not read.
  std::shared_ptr<api::SessionActivity> activity(const api::SessionSummary& summary,
                                                 const ActivityInput& in);
  // The folder the session's agent works in and its base branch (empty when none).
  std::pair<std::string, std::string> workPlace(const base::Context& ctx, const model::Session& s);

  // ---- background tasks (activity.cc) ----
  // The background tasks of the runtime's live run for the activity view; AVAILABLE with none
  // when the runtime is not live.
  api::TaskActivity taskActivity(const std::optional<model::Runtime>& rt);

 private:
  // The session's MCP servers as its run lists them; a failure goes into the record's error.
  std::shared_ptr<api::AgentMCPSession> mcpOf(const std::shared_ptr<LiveRun>& run,
                                              const model::Session& s);
  // The current output of a running task: its cached text while the file is unchanged, else
  // the redacted tail of the file, kept in `next` when the file could be read.
  std::string runningOutput(const model::Runtime& rt, const LiveRun::Outputs& prev,
                            LiveRun::Outputs& next, const LiveRun::Task& task);

  const Needs needs_;
  Delivery& delivery_;
};

}  // namespace quav::session::service
