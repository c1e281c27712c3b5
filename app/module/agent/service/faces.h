// The hosted agents as the session service sees them: the references it holds while it writes
// agent names, and the renames it carries over.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/port/agent_references.h"

namespace quav::agent::service {

class Service;

class SessionFaces final : public port::AgentReferences {
 public:
  // The service outlives it.
  explicit SessionFaces(Service& service) : service_(service) {}

  std::function<void()> HoldReferences() override;
  std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) override;
  void FinishAgentRename(int64_t id) override;

 private:
  Service& service_;
};

}  // namespace quav::agent::service
