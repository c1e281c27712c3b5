// What the serving tests share: one call of an account route served as the records module's
// handler serves it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/servercall/servercall.h"
#include "app/module/records/service/service.h"
#include "base/http.h"
#include "server/api/routes/routes.h"

namespace quav::records::service::testing {

// The operation of a route key ("chat.ListChats"), for the tables of cases that name routes.
inline const routes::Op& OpOf(std::string_view key) {
  const size_t dot = key.find('.');
  return servercall::Op(key.substr(0, dot),
                        dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1));
}

// Serves one call of the route at the target.
inline base::http::RecordingWriter Serve(Service& svc, std::string_view key, std::string method,
                                         std::string target,
                                         std::optional<std::string> body = std::nullopt) {
  base::http::Request r =
      base::http::Request::Make(std::move(method), std::move(target), body.value_or(""));
  base::http::RecordingWriter w;
  svc.Serve(w, r, OpOf(key), std::move(body));
  return w;
}

}  // namespace quav::records::service::testing
