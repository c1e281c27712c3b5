// The agent module's texts of a hosted Agent for the standing instructions of its sessions: its
// description and instructions, and the skills it enables.
#pragma once

#include <string>
#include <vector>

namespace quav::port {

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

}  // namespace quav::port
