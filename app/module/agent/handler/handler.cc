#include "app/module/agent/handler/handler.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpapi/httpapi.h"
#include "app/module/agent/service/service.h"
#include "server/api/model/agent.h"
#include "server/api/routes/routes.h"

namespace quav::agent::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

using httpapi::Answer;

// A body route: the body decoded up to the limit, then the path's name over the body's.
template <class Req, class Fn>
void Body(ResponseWriter& w, Request& r, Fn&& fn) {
  Req req;
  if (!httpapi::DecodeUpTo(w, r, &req, kBodyMax)) return;
  if (std::string_view name = r.PathValue("name"); !name.empty()) req.Name = std::string(name);
  Answer(w, [&] { return fn(req); });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  mux->HandleFunc("GET /agent/v1/agents", [s](ResponseWriter& w, Request&) {
    Answer(w, [&] { return s->ListHostedAgents(api::ListHostedAgentsRequest{}); });
  });
  mux->HandleFunc("GET /agent/v1/agents/{name}", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::GetHostedAgentRequest req;
      req.Name = std::string(r.PathValue("name"));
      return s->GetHostedAgent(req);
    });
  });
  mux->HandleFunc("POST /agent/v1/agents", [s](ResponseWriter& w, Request& r) {
    Body<api::CreateAgentRequest>(
        w, r, [&](const api::CreateAgentRequest& req) { return s->CreateAgent(r.context, req); });
  });
  mux->HandleFunc("POST /agent/v1/agents/{name}", [s](ResponseWriter& w, Request& r) {
    Body<api::UpdateAgentRequest>(
        w, r, [&](const api::UpdateAgentRequest& req) { return s->UpdateAgent(r.context, req); });
  });
  mux->HandleFunc("POST /agent/v1/agents/{name}/delete", [s](ResponseWriter& w, Request& r) {
    Body<api::DeleteAgentRequest>(
        w, r, [&](const api::DeleteAgentRequest& req) { return s->DeleteAgent(req); });
  });
  mux->HandleFunc("POST /agent/v1/agents/{name}/pause", [s](ResponseWriter& w, Request& r) {
    Body<api::PauseAgentRequest>(
        w, r, [&](const api::PauseAgentRequest& req) { return s->PauseAgent(req); });
  });
  mux->HandleFunc("POST /agent/v1/agents/{name}/resume", [s](ResponseWriter& w, Request& r) {
    Body<api::PauseAgentRequest>(
        w, r, [&](const api::PauseAgentRequest& req) { return s->ResumeAgent(req); });
  });
  return mux;
}

}  // namespace quav::agent::handler
