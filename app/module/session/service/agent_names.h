// The Agents of sessions: the agent module's pending renames carried over to the sessions that
// name the old Agent (at the service's start, then whenever the hosted agents move), the new
// name of an Agent while its rename is pending, and the Agent of their folder and harness given
// to sessions that belong to none. The service owns one AgentNames, which reaches the service
// through its core (core.h); the Agent references it holds are the service's (the core's
// holdAgentReferences), and the session list it publishes is the reports part's (Needs::Reports).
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

#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::session::service {

class Reports;
class Statuses;

class AgentNames : private Part {
 public:
  // What the Agent names take of the rest of the service beyond its core (core.h): the parts
  // they tell, which are the service's and outlive the AgentNames.
  // The settings it reads through the core: Agents (its references and AgentFor), AgentsMoved,
  // Timeout.
  struct Needs {
    // Told that the status of a renamed session changed.
    service::Statuses* Statuses = nullptr;
    // Publishes the session list after sessions changed, and carries a rename over to the local
    // ops kept signed out (Reports::renameLocalOps).
    service::Reports* Reports = nullptr;
  };

  AgentNames(Core& core, Needs needs);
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
  // or the first store or port failure. Nothing without the Agents option.
  void drainAgentRenames(const base::Context& ctx);
  // The background loop: drains at start and whenever the hosted agents move; retries a failed
  // drain after at most 5 s. Returns at once without the Agents option.
  void runAgentRenames(std::stop_token stop);
  // The new name of a pending rename of the Agent; empty when none is pending (or without the
  // Agents option). Throws when the renames cannot be read.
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

  Statuses& statuses_;
  Reports& reports_;
  std::function<void()> agentNamesHook_;  // onAgentNames
};

}  // namespace quav::session::service
