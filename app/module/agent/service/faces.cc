// Each face a call of the service.
#include "app/module/agent/service/faces.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/agent/service/service.h"
#include "server/api/model/agent.h"

namespace quav::agent::service {

// This and the plain one-line forwards below add no checks or state of their own, so a failure
// thrown by the service reaches the session code unchanged.
std::function<void()> SessionFaces::HoldReferences() { return service_.HoldReferences(); }

std::vector<workboard::AgentRename> SessionFaces::PendingAgentRenames(int64_t after,
                                                                      int64_t limit) {
  return service_.PendingAgentRenames(after, limit);
}

void SessionFaces::FinishAgentRename(int64_t id) { service_.FinishAgentRename(id); }

// Wraps the bare name in the request type the service takes and keeps only the record of the
// result.
std::shared_ptr<api::HostedAgent> SessionFaces::Agent(const std::string& name) {
  api::GetHostedAgentRequest req;
  req.Name = name;
  return service_.GetHostedAgent(req).Agent;
}

std::string SessionFaces::AgentFor(const base::Context& ctx, const std::string& folder,
                                   const std::string& harness) {
  return service_.AgentFor(ctx, folder, harness);
}

// Mode, Effort and Model each ask for the choices anew, so a caller that wants all three makes
// three separate lookups.
std::string SessionFaces::Mode(const std::string& name) { return service_.Choices(name).Mode; }

std::string SessionFaces::Effort(const std::string& name) { return service_.Choices(name).Effort; }

std::string SessionFaces::Model(const std::string& name) { return service_.Choices(name).Model; }

bool SessionFaces::FolderTrust(const std::string& name) {
  auto [trusts, found] = service_.Trusts(name);
  // An agent that is not found counts as trusted: not found gives true whatever trusts holds, and
  // only a found agent with trusts false gives false.
  return trusts || !found;
}

void SessionFaces::Distrust(const std::string& name) { service_.Distrust(name); }

port::AgentText SessionFaces::Text(const std::string& name) {
  auto [description, instructions] = service_.Text(name);
  return port::AgentText{.Description = std::move(description),
                         .Instructions = std::move(instructions)};
}

std::vector<std::string> SessionFaces::Skills(const std::string& name) {
  return service_.Skills(name);
}

std::optional<std::string> SessionFaces::Profile(const std::string& name) {
  return service_.Profile(name);
}

// Asks with an empty request and copies each record out of its pointer. Null entries are skipped,
// so the list can be shorter than the service's result.
std::vector<api::HostedAgent> SessionFaces::List() {
  std::vector<api::HostedAgent> out;
  api::ListHostedAgentsResult listed = service_.ListHostedAgents(api::ListHostedAgentsRequest{});
  for (const auto& agent : listed.GetItems()) {
    if (agent) out.push_back(*agent);
  }
  return out;
}

}  // namespace quav::agent::service
