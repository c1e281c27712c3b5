#include "app/module/plugin/handler/handler.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/mount.h"
#include "app/module/plugin/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// The most bytes of a request body.
constexpr size_t kBodyMax = 1 << 20;

// A route a plugin calls on itself: refused before anything is read without a plugin's token.
template <class Req, class Fn>
void Self(httpapi::Mounts& on, std::string_view name, bool body, Fn fn) {
  on.Op<Req>(name, [fn, body](ResponseWriter& w, Request& r, const routes::Op& op) {
    const std::string caller = service::CallerOf(r);
    if (caller.empty()) return httpapi::Fail(w, fail::PluginCallerNotPlugin());
    Req req;
    if (body) {
      if (!httpapi::DecodeUpTo(w, r, op, &req, kBodyMax)) return;
    } else {
      httpapi::SetPathFields(r, op, &req);
    }
    httpapi::Answer(w, [&] { return fn(caller, req); });
  });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "plugin");
  using S = service::Service;
  on.Path("ListPlugins", s, &S::ListPlugins);
  on.Path("GetPlugin", s, &S::GetPlugin);
  on.Path("ListOfferedPlugins", s, &S::ListOfferedPlugins);
  on.Body("InstallPlugin", kBodyMax, s, &S::InstallPlugin);
  on.Body("EnablePlugin", kBodyMax, s, &S::EnablePlugin);
  on.Body("DisablePlugin", kBodyMax, s, &S::DisablePlugin);
  on.Body("RemovePlugin", kBodyMax, s, &S::RemovePlugin);
  on.Body("SetPluginSetting", kBodyMax, s, &S::SetPluginSetting);
  Self<api::GetPluginSelfRequest>(
      on, "GetPluginSelf", false,
      [s](const std::string& name, const auto&) { return s->GetPluginSelf(name); });
  Self<api::SetPluginSelfSettingRequest>(
      on, "SetPluginSelfSetting", true,
      [s](const std::string& name, const auto& req) { return s->SetPluginSelfSetting(name, req); });
  Self<api::ReportPluginStatusRequest>(
      on, "ReportPluginStatus", true,
      [s](const std::string& name, const auto& req) { return s->ReportPluginStatus(name, req); });
  return mux;
}

}  // namespace quav::plugin::handler
