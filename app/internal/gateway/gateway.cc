/*
 * Routes local API requests to module handlers through a prefix table that is replaced whole and
 * never edited. Mount copies the current table, adds one entry and publishes the copy; ServeHTTP
 * and Mounted load the pointer once and work on that table throughout. A request passes the
 * segment check first, then the table lookup, and then either its handler or a not-found answer.
 */
#include "app/internal/gateway/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>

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
  // Held from the load to the store: two Mounts copying the same table would otherwise lose one of
  // the entries.
  std::lock_guard lock(mu_);
  const Routes* now = routes_.load();
  auto next = now != nullptr ? std::make_unique<Routes>(*now) : std::make_unique<Routes>();
  auto [it, fresh] = next->try_emplace(std::string(service.Prefix), std::move(handler));
  // The throw discards only the unpublished copy, so requests still see the old table.
  if (!fresh) {
    throw base::Error(fmt::format("gateway: prefix {} is already mounted", service.Prefix));
  }
  // Ownership is recorded before the pointer is published, so readers cannot get a table nobody
  // holds.
  tables_.push_back(std::move(next));
  routes_.store(tables_.back().get());
}

std::vector<std::string> Gateway::Mounted() const {
  std::vector<std::string> out;
  const Routes* routes = routes_.load();
  if (routes == nullptr) return out;
  out.reserve(routes->size());
  for (const auto& [prefix, handler] : *routes) out.push_back(prefix);  // a std::map is sorted
  return out;
}

void Gateway::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  // The prefix is read from the segments that the module's router and binder read after it, so
  // that no escaped "/" or dot segment reaches a module by one reading and means another there.
  const base::http::PathSegments& segments = r.Segments();
  if (!segments.ok()) {
    httpapi::Fail(w, fail::HostNotPathSegment(base::Quote(segments.values[segments.bad])));
    return;
  }
  base::http::Handler* handler = nullptr;
  const Routes* routes = routes_.load();
  if (segments.values.size() >= 2 && routes != nullptr) {
    const std::string& name = segments.values[0];
    const std::string& version = segments.values[1];
    // The prefix "/<name>/<version>/", spelled without an allocation where it is short.
    char small[128];
    std::string large;
    std::string_view key;
    // The 3 counts the slashes: "session" and "v1" give 7 + 2 + 3 = 12, the length of
    // "/session/v1/".
    size_t size = name.size() + version.size() + 3;
    if (size <= sizeof small) {
      char* p = small;
      *p++ = '/';
      p = std::copy(name.begin(), name.end(), p);
      *p++ = '/';
      p = std::copy(version.begin(), version.end(), p);
      *p++ = '/';
      key = std::string_view(small, size);
    } else {
      large = fmt::format("/{}/{}/", name, version);
      key = large;
    }
    // The map's std::less<> lets find take the string_view without building a std::string.
    if (auto it = routes->find(key); it != routes->end()) handler = it->second.get();
  }
  if (handler == nullptr) {
    httpapi::Fail(w, fail::HostNoServiceServes(r.path));
    return;
  }
  handler->ServeHTTP(w, r);
}

}  // namespace quav::gateway
