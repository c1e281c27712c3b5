#include "app/module/memory/handler/handler.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/httpapi/httpapi.h"
#include "app/module/memory/service/service.h"
#include "server/api/model/account.h"
#include "server/api/model/device_memory.h"
#include "server/api/routes/routes.h"

namespace quav::memory::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Answers what fn gives, or its failure.
template <class Fn>
void Answer(ResponseWriter& w, Fn&& fn) {
  try {
    httpapi::Respond(w, fn());
  } catch (...) {
    httpapi::Fail(w, std::current_exception());
  }
}

// The device notes' own checks refuse a NUL in every text of their requests, each under its own
// key, in their own order.
constexpr httpapi::DecodeOptions kNulTheirs{.refuse_nul = false};

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  mux->HandleOp("intake", "GetMemoryStatus", [s](ResponseWriter& w, Request&) {
    Answer(w, [&] { return s->GetMemoryStatus(api::GetMemoryStatusRequest{}); });
  });
  mux->HandleOp("intake", "LearnFromSession", [s](ResponseWriter& w, Request& r) {
    api::LearnFromSessionRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyMax)) return;
    Answer(w, [&] { return s->LearnFromSession(r.context, req); });
  });
  MountDeviceMemory(*mux, s);
  return mux;
}

void MountDeviceMemory(routes::Mux& mux, service::Service* s) {
  mux.HandleOp("intake", "NoteDeviceMemory", [s](ResponseWriter& w, Request& r) {
    api::NoteDeviceMemoryRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyMax, kNulTheirs)) return;
    Answer(w, [&] { return s->NoteDeviceMemory(req); });
  });
  mux.HandleOp("intake", "RecallDeviceMemories", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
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
  mux.HandleOp("intake", "ForgetDeviceMemory", [s](ResponseWriter& w, Request& r) {
    api::ForgetDeviceMemoryRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyMax, kNulTheirs)) return;
    req.ID = std::string(r.PathValue("id"));
    Answer(w, [&] { return s->ForgetDeviceMemory(req); });
  });
}

}  // namespace quav::memory::handler
