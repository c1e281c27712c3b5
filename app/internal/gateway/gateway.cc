#include "app/internal/gateway/gateway.h"

#include <fmt/format.h>

#include <mutex>

#include "app/internal/httpapi/httpapi.h"
#include "base/error.h"
#include "base/quote.h"
#include "server/api/fail/catalogue.h"
#include "server/api/routes/routes.h"

namespace quav::gateway {

void Gateway::Mount(const routes::Service& service, std::shared_ptr<base::http::Handler> handler) {
  if (service.Prefix != fmt::format("/{}/v1/", service.Name) || service.Ops.empty()) {
    throw base::Error(
        fmt::format("gateway: service {} has no valid route table", base::Quote(service.Name)));
  }
  std::unique_lock lock(mu_);
  auto [it, fresh] = routes_.try_emplace(std::string(service.Prefix), std::move(handler));
  if (!fresh) {
    throw base::Error(fmt::format("gateway: prefix {} is already mounted", service.Prefix));
  }
}

std::vector<std::string> Gateway::Mounted() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [prefix, handler] : routes_) out.push_back(prefix);  // a std::map is sorted
  return out;
}

void Gateway::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  // The prefix is read from the segments that the module's router and binder read after it, so
  // that no escaped "/" or dot segment reaches a module by one reading and means another there.
  base::http::PathSegments segments = r.Segments();
  if (!segments.ok()) {
    httpapi::Fail(w, fail::HostNotPathSegment(base::Quote(segments.values[segments.bad])));
    return;
  }
  std::shared_ptr<base::http::Handler> handler;
  if (segments.values.size() >= 2) {
    std::string key = fmt::format("/{}/{}/", segments.values[0], segments.values[1]);
    std::shared_lock lock(mu_);
    if (auto it = routes_.find(key); it != routes_.end()) handler = it->second;
  }
  // The lock is released before the handler runs: a slow or streaming handler never holds it.
  if (!handler) {
    httpapi::Fail(w, fail::HostNoServiceServes(r.path));
    return;
  }
  handler->ServeHTTP(w, r);
}

}  // namespace quav::gateway
