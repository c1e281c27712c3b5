// The agent module's hosted Agents as the sessions' module looks them up: one by name, and the one
// of a folder and harness.
#pragma once

#include <memory>
#include <string>

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::api {
struct HostedAgent;
}  // namespace quav::api

namespace quav::port {

class HostedAgents {
 public:
  virtual ~HostedAgents() = default;
  // An Agent defined on this device; null (or a typed NOT_FOUND) when there is none by that name.
  virtual std::shared_ptr<api::HostedAgent> Agent(const std::string& name) = 0;
  // The Agent of this device that works in a folder (cleaned path) with a harness, made when
  // there is none; throws when there is none to give.
  virtual std::string AgentFor(const base::Context& ctx, const std::string& folder,
                               const std::string& harness) = 0;
};

}  // namespace quav::port
