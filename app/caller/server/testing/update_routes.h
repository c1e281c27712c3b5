// The update reports on the scripted account server: devices.ReportUpdate, each report kept
// decoded with the device it names, in order, with a wait on them.
//
//   AccountServer server;
//   UpdateRoutes updates(server);
//   ... the host updates itself and reports ...
//   updates.Await(ctx, [](const auto& all) { return !all.empty(); });
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
struct ReportUpdateRequest;
}  // namespace quav::api

namespace quav::server::testing {

class UpdateRoutes {
 public:
  using Reports = std::vector<api::ReportUpdateRequest>;

  // Scripts the operation on the server; the script outlives this object as the server's.
  explicit UpdateRoutes(AccountServer& server);

  // The reports as they came, the device's id (from the path) filled in.
  Reports Received() const;
  // Waits until the reports received satisfy the test; false when ctx ends first.
  bool Await(const base::Context& ctx, const std::function<bool(const Reports&)>& test) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
