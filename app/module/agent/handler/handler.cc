/*
 * Builds the router that passes each hosted-agent operation to the service method of the same
 * name.
 */
#include "app/module/agent/handler/handler.h"

#include <memory>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/mount.h"
#include "app/module/agent/service/service.h"
#include "server/api/model/agent.h"
#include "server/api/routes/routes.h"

namespace quav::agent::handler {

std::shared_ptr<routes::Mux> New(service::Service* s) {
  using S = service::Service;
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "agent");
  // The list takes no query: whatever is asked, every agent.
  on.Path("ListHostedAgents", s, &S::ListHostedAgents);
  // The order of these calls is the order the router's Patterns gives, and a test compares it with
  // the route table; mount a new operation at its place there.
  on.Path("GetHostedAgent", s, &S::GetHostedAgent);
  on.Body("CreateAgent", kBodyMax, s, &S::CreateAgent);
  on.Body("UpdateAgent", kBodyMax, s, &S::UpdateAgent);
  on.Body("PauseAgent", kBodyMax, s, &S::PauseAgent);
  on.Body("ResumeAgent", kBodyMax, s, &S::ResumeAgent);
  on.Body("DeleteAgent", kBodyMax, s, &S::DeleteAgent);
  return mux;
}

}  // namespace quav::agent::handler
