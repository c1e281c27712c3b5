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
  std::string_view rest = r.path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::shared_ptr<base::http::Handler> handler;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, slash);
    std::string_view second = rest.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    std::string key = fmt::format("/{}/{}/", first, second);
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
