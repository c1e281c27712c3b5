// The Agents of sessions: the agent module's pending renames carried over to the sessions that
// name the old Agent (at the service's start, then whenever the hosted agents move), the new
// name of an Agent while its rename is pending, and the Agent of their folder and harness given
// to sessions that belong to none. The service owns one AgentNames and gives it what it needs of
// the rest (AgentNames::Needs); the Agent references it holds are the service's
// (Needs::HoldAgentReferences), and the session list it publishes is the reports part's.
//
// Lock order: the Agent names hold no lock of their own. GiveAgents holds the Agent references
// (the agent module's) across its store reads and writes; the renames take none of the service's
// locks and make store transactions of their own, one commit a batch, calling the agent module
// with no store transaction open.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::session::service {

struct Options;

class AgentNames {
 public:
  // What the Agent names take of the rest of the service. The store, the options and the context
  // are the service's and outlive the AgentNames; the calls go back into the service.
  struct Needs {
    store::Store* Store = nullptr;
    // The settings it reads (AgentReferences, AgentsMoved, AgentFor, Timeout).
    const Options* Opt = nullptr;
    base::log::Logger Log;
    // The service's context: it ends as the service stops.
    const base::Context* Scope = nullptr;
    // The service's time now.
    std::function<base::Time()> Now;
    // Tells that the session's status changed.
    std::function<void(const std::string&)> NotifyStatus;
    // Wakes the upload of changed sessions.
    std::function<void()> WakeUpload;
    // Publishes the session list after sessions changed.
    std::function<void()> Publish;
    // Holds the agent module's Agent references; the release it gives lets them go.
    std::function<std::function<void()>()> HoldAgentReferences;
    // Carries a rename (old name, new name) over to the local ops kept signed out and then
    // runs the last argument, both between two passes over those ops; throws the local ops'
    // failure, and the last argument is then not run.
    std::function<void(const std::string&, const std::string&, const std::function<void()>&)>
        RenameLocalOps;
  };

  explicit AgentNames(Needs needs);
  AgentNames(const AgentNames&) = delete;
  AgentNames& operator=(const AgentNames&) = delete;

  // Gives the sessions that belong to no Agent (neither the host's own nor imported ones) the
  // Agent of their folder and harness, holding the Agent references throughout; one failure text
  // ("<folder> on <harness>: <why>") for each pair whose Agent could not be had. Throws a store
  // failure, which ends it.
  std::vector<std::string> GiveAgents();

  // ---- Agent renames (agent_renames.cc) ----
  // Carries every pending rename over to the sessions that name the old Agent, a batch of at
  // most 100 sessions a commit, and finishes each; throws the context's error once it is done,
  // or the first store or port failure. Nothing without the AgentReferences option.
  void drainAgentRenames(const base::Context& ctx);
  // The background loop: drains at start and whenever the hosted agents move; retries a failed
  // drain after at most 5 s. Returns at once without the AgentReferences option.
  void runAgentRenames(std::stop_token stop);
  // The new name of a pending rename of the Agent; empty when none is pending (or without the
  // AgentReferences option). Throws when the renames cannot be read.
  std::string agentRenameTarget(const std::string& name);

  // ---- test seams ----
  // Called after each publish of the session list for changed Agent names.
  void onAgentNames(std::function<void()> f) { agentNamesHook_ = std::move(f); }

 private:
  // Carries the rename over to the local ops and then tells the agent module that every session
  // carries the new name.
  void finishAgentRename(int64_t id, const std::string& old_name, const std::string& new_name);
  // Publishes the session list after Agent names changed.
  void publishAgentNames();

  // What the service gives (Needs), under the names its code knows them by.
  base::Time now() { return needs_.Now(); }
  void notifyStatus(const std::string& session_id) { needs_.NotifyStatus(session_id); }
  void wakeUpload() { needs_.WakeUpload(); }
  void publish() { needs_.Publish(); }
  std::function<void()> holdAgentReferences() { return needs_.HoldAgentReferences(); }

  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  std::function<void()> agentNamesHook_;  // onAgentNames
};

}  // namespace quav::session::service
