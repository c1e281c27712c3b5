// The hosted agents as the session service sees them: the references it holds while it writes
// agent names, the renames it carries over, the Agents it looks up, their runs' choices, profiles
// and folder trust; the texts and skills of the Agents' standing instructions; and the list of
// them the folder-trust carry goes over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/agent.h"

namespace quav::agent::service {

class Service;

class SessionFaces final : public port::SessionAgents,
                           public port::TrustCarryAgents,
                           public port::AgentTexts,
                           public port::AgentProfiles {
 public:
  // The service outlives it.
  explicit SessionFaces(Service& service) : service_(service) {}

  std::function<void()> HoldReferences() override;
  std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) override;
  void FinishAgentRename(int64_t id) override;
  // A typed NOT_FOUND when this device hosts no agent of that name.
  std::shared_ptr<api::HostedAgent> Agent(const std::string& name) override;
  std::string AgentFor(const base::Context& ctx, const std::string& folder,
                       const std::string& harness) override;
  std::string Mode(const std::string& name) override;
  std::string Effort(const std::string& name) override;
  std::string Model(const std::string& name) override;
  bool FolderTrust(const std::string& name) override;
  void Distrust(const std::string& name) override;
  port::AgentText Text(const std::string& name) override;
  std::vector<std::string> Skills(const std::string& name) override;
  std::optional<std::string> Profile(const std::string& name) override;
  std::vector<api::HostedAgent> List() override;

 private:
  Service& service_;
};

}  // namespace quav::agent::service
