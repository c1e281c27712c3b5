// The small interfaces through which the session service reaches other modules when it makes,
// changes and deletes sessions. The host process wires them; tests give in-memory fakes.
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

// The project module's session ops, served while signed out.
class LocalOps {
 public:
  virtual ~LocalOps() = default;
  // Deletes the session's meta row; throws on failure.
  virtual void DropSession(const std::string& session_id) = 0;
};

}  // namespace quav::session::service
