// What the serving tests share: a way into the serving side of the service, and one call of an
// account route served as the records module's handler serves it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/records/service/readpath.h"
#include "app/module/records/service/sync.h"
#include "base/http.h"

namespace quav::records::service {

class ServingPeer {
 public:
  static Serving& Of(Service& s) { return *s.serving_; }
  static std::string Missing(Service& s, bool skip_awaited) {
    return s.missingReaders(skip_awaited);
  }
  static answers& Unread(Service& s) { return s.unread_; }
  // Fired when a caller of sync now joins the run in progress; none while no run is.
  static std::shared_ptr<const base::Signal> NowJoined(Service& s) {
    std::lock_guard lock(s.sync_->mu_);
    if (!s.sync_->now_) return nullptr;
    return {s.sync_->now_, &s.sync_->now_->joined};
  }
};

namespace testing {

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

}  // namespace testing
}  // namespace quav::records::service
