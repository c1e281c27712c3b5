// The small interfaces declared beside the session service through which it reaches other
// modules (the shared ones are in app/port). The host process wires them; tests give in-memory fakes.
#pragma once

#include <functional>
#include <string>

namespace quav::session::service {

// The agent module's references to Agents by name.
class AgentReferences {
 public:
  virtual ~AgentReferences() = default;
  // Keeps Agent names stable (no rename runs) until the returned release is called.
  virtual std::function<void()> HoldReferences() = 0;
};

}  // namespace quav::session::service
