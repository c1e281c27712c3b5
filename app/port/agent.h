// The faces the agent module gives (app/module/agent). SessionAgents (service::SessionFaces) is
// taken by the session module; TrustCarryAgents by the host's carry of the old folder trust,
// AgentProfiles by the host's harness table and AgentTexts by the preamble of the host's sessions
// (all service::SessionFaces); SkillAgents (service::SkillAgents) by the project module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quav::api {
struct HostedAgent;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::workboard {
struct AgentRename;
}  // namespace quav::workboard

namespace quav::port {

// The hosted Agents as the session module reads them: the references it holds while it writes
// Agent names and the renames it carries over, an Agent by name and the one of a folder, its
// folder trust and the mode, effort and model its runs start in. Given by the agent module
// (service::SessionFaces), taken by the session module.
class SessionAgents {
 public:
  virtual ~SessionAgents() = default;

  // -- the references and renames --
  // Keeps Agent names stable (no rename runs) until the returned release is called.
  virtual std::function<void()> HoldReferences() = 0;
  // The pending renames with an id above `after`, in id order, at most `limit` (1 to 100).
  // Throws when they cannot be read.
  virtual std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) = 0;
  // Drops a pending rename once every session carries the new name; throws when it cannot.
  virtual void FinishAgentRename(int64_t id) = 0;

  // -- the Agents hosted here --
  // An Agent defined on this device; null (or a typed NOT_FOUND) when there is none by that name.
  virtual std::shared_ptr<api::HostedAgent> Agent(const std::string& name) = 0;
  // The Agent of this device that works in a folder (cleaned path) with a harness, made when
  // there is none; throws when there is none to give.
  virtual std::string AgentFor(const base::Context& ctx, const std::string& folder,
                               const std::string& harness) = 0;

  // -- an Agent's folder trust and its runs' choices --
  // Whether the named Agent trusts its folder (true also when no Agent of that name exists).
  virtual bool FolderTrust(const std::string& name) = 0;
  // The Agent's mode; empty when the Agent is not on this device.
  virtual std::string Mode(const std::string& name) = 0;
  // The Agent's effort and model choices; empty for none.
  virtual std::string Effort(const std::string& name) = 0;
  virtual std::string Model(const std::string& name) = 0;
};

// The hosted Agents as the host's carry of the session module's old folder-trust decisions
// reads and changes them: every Agent this device hosts, and an Agent's distrust of its working
// folder. Given by the agent module (service::SessionFaces), taken by the host's assist
// (daemon::CarryFolderTrust).
class TrustCarryAgents {
 public:
  virtual ~TrustCarryAgents() = default;
  // Every Agent this device hosts. Throws the agent module's failure.
  virtual std::vector<api::HostedAgent> List() = 0;
  // Records that the Agent of that name distrusts its working folder (one write transaction).
  virtual void Distrust(const std::string& name) = 0;
};

class AgentProfiles {
 public:
  virtual ~AgentProfiles() = default;
  // The name of the profile the Agent runs with (empty: none); none when there is no Agent of
  // that name (or the name is empty). Throws the agent module's failure.
  virtual std::optional<std::string> Profile(const std::string& name) = 0;
};

// A hosted agent's own texts.
struct AgentText {
  std::string Description{};
  std::string Instructions{};
};

class AgentTexts {
 public:
  virtual ~AgentTexts() = default;
  // The texts of an agent by name; empty for an unknown agent. May throw a store failure.
  virtual AgentText Text(const std::string& name) = 0;
  // The enabled skill ids of an agent, in its order; may throw.
  virtual std::vector<std::string> Skills(const std::string& name) = 0;
};

class SkillAgents {
 public:
  virtual ~SkillAgents() = default;
  // The names of the agents whose selected skills hold the id, by agent name.
  virtual std::vector<std::string> SkillSelectors(const std::string& skill_id) = 0;
  // Takes the skill off every agent that selects it; how many changed. Throws the failure that
  // stopped it.
  virtual int64_t UnselectEverywhere(const std::string& skill_id) = 0;
};

}  // namespace quav::port
