// Each face a call of the service.
#include "app/module/agent/service/faces.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/agent/service/service.h"

namespace quav::agent::service {

std::function<void()> SessionFaces::HoldReferences() { return service_.HoldReferences(); }

std::vector<workboard::AgentRename> SessionFaces::PendingAgentRenames(int64_t after,
                                                                      int64_t limit) {
  return service_.PendingAgentRenames(after, limit);
}

void SessionFaces::FinishAgentRename(int64_t id) { service_.FinishAgentRename(id); }

}  // namespace quav::agent::service
