// The approval hold: an agent never runs, through a tool, a route operation that cannot be
// undone. Each tool that can reach one (toolOps names the operations each tool reaches; the route
// table marks those with a danger text) gets a host client that carries the hold hook, which files
// such a request as an approval request of the calling session instead of sending it; the call
// then answers at once with the held answer, and the person's answer reaches the agent later as
// a message of its session.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"
#include "base/error.h"

namespace quav::api {
struct HeldRequest;
}  // namespace quav::api

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::mcp {

// The route operations ("service Name") each tool can reach, by tool name.
const std::map<std::string, std::vector<std::string>, std::less<>>& toolOps();

// The names of the tools whose reach holds an operation with a danger text.
std::set<std::string, std::less<>> heldTools(const std::vector<Tool>& tools);

// The operation a request's method and target (a path with an optional query) address; null
// when none does.
const routes::Op* operationAt(std::string_view method, std::string_view target);

// A copy of the conn whose client carries the hold hook for the tool.
conn holding(const conn& c, const std::string& tool);

// What a held request turns into: the request the host filed for the person's approval.
class heldForApproval : public base::Error {
 public:
  explicit heldForApproval(std::shared_ptr<const api::HeldRequest> request);
  const std::shared_ptr<const api::HeldRequest>& request() const { return request_; }
  // The answer that replaces the call's result.
  Json said() const;

 private:
  std::shared_ptr<const api::HeldRequest> request_;
};

// Refuses an agent's answer to an open approval request of the session.
void refuseApproval(const base::Context& ctx, const conn& c, const std::string& session,
                    const std::string& request);

}  // namespace quav::mcp
