#include "app/module/memory/handler/handler.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/httpapi/mount.h"
#include "app/module/memory/service/service.h"
#include "server/api/model/account.h"
#include "server/api/model/device_memory.h"
#include "server/api/routes/routes.h"

namespace quav::memory::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// The device notes' own checks refuse a NUL in every text of their requests, each under its own
// key, in their own order.
constexpr httpapi::DecodeOptions kNulTheirs{.refuse_nul = false};

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "intake");
  on.Op("GetMemoryStatus", [s](ResponseWriter& w, Request&) {
    httpapi::Answer(w, [&] { return s->GetMemoryStatus(api::GetMemoryStatusRequest{}); });
  });
  on.Body("LearnFromSession", kBodyMax, s, &service::Service::LearnFromSession);
  MountDeviceMemory(*mux, s);
  return mux;
}

void MountDeviceMemory(routes::Mux& mux, service::Service* s) {
  httpapi::Mounts on(mux, "intake");
  on.Body<api::NoteDeviceMemoryRequest>(
      "NoteDeviceMemory", kBodyMax,
      [s](Request&, const auto& req) { return s->NoteDeviceMemory(req); }, kNulTheirs);
  on.Op("RecallDeviceMemories", [s](ResponseWriter& w, Request& r) {
    httpapi::Answer(w, [&] {
      const httpapi::Values q = httpapi::ParseQuery(r.raw_query, kNulTheirs);
      api::RecallDeviceMemoriesRequest req;
      // The limit is read before the scope, so a bad one of each names the limit.
      req.Limit = httpapi::Int32(q, "limit");
      if (std::optional<int32_t> scope = httpapi::Int32(q, "scope")) {
        req.Scope = static_cast<api::DeviceMemoryScope>(*scope);
      }
      if (auto it = q.find("query"); it != q.end() && !it->second.empty()) {
        req.Query = it->second.front();
      }
      if (auto it = q.find("workdir"); it != q.end() && !it->second.empty()) {
        req.Workdir = it->second.front();
      }
      return s->RecallDeviceMemories(r.context, req);
    });
  });
  on.Body<api::ForgetDeviceMemoryRequest>(
      "ForgetDeviceMemory", kBodyMax,
      [s](Request&, const auto& req) { return s->ForgetDeviceMemory(req); }, kNulTheirs);
}

}  // namespace quav::memory::handler
