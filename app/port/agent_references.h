// The agent module's references to Agents by name: an Agent's rename stays pending there until
// the sessions' module has carried it over to every session that names the old Agent.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quav::workboard {
struct AgentRename;
}  // namespace quav::workboard

namespace quav::port {

class AgentReferences {
 public:
  virtual ~AgentReferences() = default;
  // Keeps Agent names stable (no rename runs) until the returned release is called.
  virtual std::function<void()> HoldReferences() = 0;
  // The pending renames with an id above `after`, in id order, at most `limit` (1 to 100).
  // Throws when they cannot be read.
  virtual std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) = 0;
  // Drops a pending rename once every session carries the new name; throws when it cannot.
  virtual void FinishAgentRename(int64_t id) = 0;
};

}  // namespace quav::port
