#include "app/module/agent/handler/handler.h"

#include <memory>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/bind.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/module/agent/service/service.h"
#include "server/api/model/agent.h"
#include "server/api/routes/routes.h"

namespace quav::agent::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

using httpapi::Answer;

// Mounts the agent operation by its name in the route table, whose request must be a Req:
// serve(w, r, op) answers it with the operation's row at hand.
template <class Req, class Serve>
void Mount(routes::Mux& mux, std::string_view name, Serve serve) {
  const routes::Op& op = routes::HostOp("agent", name, Req::kDescription);
  mux.HandleOp("agent", name,
               [&op, serve = std::move(serve)](ResponseWriter& w, Request& r) { serve(w, r, op); });
}

// A route whose request is its path's values alone; fn(req) answers it.
template <class Req, class Fn>
void Path(routes::Mux& mux, std::string_view name, Fn fn) {
  Mount<Req>(mux, name, [fn](ResponseWriter& w, Request& r, const routes::Op& op) {
    Answer(w, [&] {
      Req req;
      httpapi::SetPathFields(r, op, &req);
      return fn(req);
    });
  });
}

// A body route: the body decoded up to the limit, then the path's values over the body's;
// fn(r, req) answers it.
template <class Req, class Fn>
void Body(routes::Mux& mux, std::string_view name, Fn fn) {
  Mount<Req>(mux, name, [fn](ResponseWriter& w, Request& r, const routes::Op& op) {
    Req req;
    if (!httpapi::DecodeUpTo(w, r, op, &req, kBodyMax)) return;
    Answer(w, [&] { return fn(r, req); });
  });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  // The list takes no query: whatever is asked, every agent.
  Path<api::ListHostedAgentsRequest>(*mux, "ListHostedAgents",
                                     [s](const auto& req) { return s->ListHostedAgents(req); });
  Path<api::GetHostedAgentRequest>(*mux, "GetHostedAgent",
                                   [s](const auto& req) { return s->GetHostedAgent(req); });
  Body<api::CreateAgentRequest>(*mux, "CreateAgent", [s](Request& r, const auto& req) {
    return s->CreateAgent(r.context, req);
  });
  Body<api::UpdateAgentRequest>(*mux, "UpdateAgent", [s](Request& r, const auto& req) {
    return s->UpdateAgent(r.context, req);
  });
  Body<api::PauseAgentRequest>(*mux, "PauseAgent",
                               [s](Request&, const auto& req) { return s->PauseAgent(req); });
  Body<api::PauseAgentRequest>(*mux, "ResumeAgent",
                               [s](Request&, const auto& req) { return s->ResumeAgent(req); });
  Body<api::DeleteAgentRequest>(*mux, "DeleteAgent",
                                [s](Request&, const auto& req) { return s->DeleteAgent(req); });
  return mux;
}

}  // namespace quav::agent::handler
