// What the serving tests share: one call of an account route served as the records module's
// handler serves it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service.h"
#include "base/http.h"

namespace quav::records::service::testing {

// Serves one call of the route at the target.
inline base::http::RecordingWriter Serve(Service& svc, std::string_view key, std::string method,
                                         std::string target,
                                         std::optional<std::string> body = std::nullopt) {
  base::http::Request r =
      base::http::Request::Make(std::move(method), std::move(target), body.value_or(""));
  base::http::RecordingWriter w;
  svc.Serve(w, r, opOf(key), std::move(body));
  return w;
}

}  // namespace quav::records::service::testing
