#include "app/module/plugin/handler/handler.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/bind.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/module/plugin/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

using httpapi::Answer;

// The most bytes of a request body.
constexpr size_t kBodyMax = 1 << 20;

template <class Req, class Serve>
void Mount(routes::Mux& mux, std::string_view name, Serve serve) {
  const routes::Op& op = routes::HostOp("plugin", name, Req::kDescription);
  mux.HandleOp("plugin", name,
               [&op, serve = std::move(serve)](ResponseWriter& w, Request& r) { serve(w, r, op); });
}

// A route whose request is its path's values alone.
template <class Req, class Fn>
void Path(routes::Mux& mux, std::string_view name, Fn fn) {
  Mount<Req>(mux, name, [fn](ResponseWriter& w, Request& r, const routes::Op& op) {
    Answer(w, [&] {
      Req req;
      httpapi::SetPathFields(r, op, &req);
      return fn(r, req);
    });
  });
}

// A body route: the body decoded up to the limit, then the path's values over the body's.
template <class Req, class Fn>
void Body(routes::Mux& mux, std::string_view name, Fn fn) {
  Mount<Req>(mux, name, [fn](ResponseWriter& w, Request& r, const routes::Op& op) {
    Req req;
    if (!httpapi::DecodeUpTo(w, r, op, &req, kBodyMax)) return;
    Answer(w, [&] { return fn(r, req); });
  });
}

// A route a plugin calls on itself: refused before anything is read without a plugin's token.
template <class Req, class Fn>
void Self(routes::Mux& mux, std::string_view name, bool body, Fn fn) {
  Mount<Req>(mux, name, [fn, body](ResponseWriter& w, Request& r, const routes::Op& op) {
    const std::string caller = service::CallerOf(r);
    if (caller.empty()) return httpapi::Fail(w, fail::PluginCallerNotPlugin());
    Req req;
    if (body) {
      if (!httpapi::DecodeUpTo(w, r, op, &req, kBodyMax)) return;
    } else {
      httpapi::SetPathFields(r, op, &req);
    }
    Answer(w, [&] { return fn(caller, req); });
  });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  Path<api::ListPluginsRequest>(*mux, "ListPlugins",
                                [s](Request&, const auto& req) { return s->ListPlugins(req); });
  Path<api::GetPluginRequest>(*mux, "GetPlugin",
                              [s](Request&, const auto& req) { return s->GetPlugin(req); });
  Path<api::ListOfferedPluginsRequest>(
      *mux, "ListOfferedPlugins",
      [s](Request& r, const auto& req) { return s->ListOfferedPlugins(r.context, req); });
  Body<api::InstallPluginRequest>(*mux, "InstallPlugin", [s](Request& r, const auto& req) {
    return s->InstallPlugin(r.context, req);
  });
  Body<api::PluginNameRequest>(*mux, "EnablePlugin",
                               [s](Request&, const auto& req) { return s->EnablePlugin(req); });
  Body<api::PluginNameRequest>(*mux, "DisablePlugin",
                               [s](Request&, const auto& req) { return s->DisablePlugin(req); });
  Body<api::PluginNameRequest>(*mux, "RemovePlugin",
                               [s](Request&, const auto& req) { return s->RemovePlugin(req); });
  Body<api::SetPluginSettingRequest>(*mux, "SetPluginSetting", [s](Request&, const auto& req) {
    return s->SetPluginSetting(req);
  });
  Self<api::GetPluginSelfRequest>(
      *mux, "GetPluginSelf", false,
      [s](const std::string& name, const auto&) { return s->GetPluginSelf(name); });
  Self<api::SetPluginSelfSettingRequest>(
      *mux, "SetPluginSelfSetting", true,
      [s](const std::string& name, const auto& req) { return s->SetPluginSelfSetting(name, req); });
  Self<api::ReportPluginStatusRequest>(
      *mux, "ReportPluginStatus", true,
      [s](const std::string& name, const auto& req) { return s->ReportPluginStatus(name, req); });
  return mux;
}

}  // namespace quav::plugin::handler
