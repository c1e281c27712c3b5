// The agent module's hosted Agents as the host reads them outside a session's run: the harness
// profile an Agent runs with, and the whole list of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quav::api {
struct HostedAgent;
}  // namespace quav::api

namespace quav::port {

class AgentProfiles {
 public:
  virtual ~AgentProfiles() = default;
  // The name of the profile the Agent runs with (empty: none); none when there is no Agent of
  // that name (or the name is empty). Throws the agent module's failure.
  virtual std::optional<std::string> Profile(const std::string& name) = 0;
};

class AgentListing {
 public:
  virtual ~AgentListing() = default;
  // Every Agent this device hosts. Throws the agent module's failure.
  virtual std::vector<api::HostedAgent> List() = 0;
};

}  // namespace quav::port
