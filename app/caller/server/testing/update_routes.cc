/*
 * Answers devices.ReportUpdate by decoding each report and adding it to a list that tests read or
 * wait on. The route holds its own share of that list's state, so reports can still arrive after
 * the object is gone.
 */
#include "app/caller/server/testing/update_routes.h"

#include <condition_variable>
#include <mutex>

#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"

namespace quav::server::testing {

struct UpdateRoutes::State {
  mutable std::mutex mu;                   // guards reports
  mutable std::condition_variable_any cv;  // notified at every report
  Reports reports;

  Reply Report(const Request& r) {
    api::ReportUpdateRequest req = api::FromJSON<api::ReportUpdateRequest>(r.body);
    // The id in the path wins over any the body carried.
    req.ID = r.Segment(3);
    std::lock_guard lock(mu);
    reports.push_back(std::move(req));
    cv.notify_all();
    return Reply::Record(api::ReportUpdateResult{});
  }
};

UpdateRoutes::UpdateRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("devices", "ReportUpdate", [s = s_](const Request& r) { return s->Report(r); });
}

UpdateRoutes::Reports UpdateRoutes::Received() const {
  std::lock_guard lock(s_->mu);
  return s_->reports;
}

bool UpdateRoutes::Await(const base::Context& ctx,
                         const std::function<bool(const Reports&)>& test) const {
  std::unique_lock lock(s_->mu);
  // The test runs with mu held, so it must not call Received, which locks the same mutex.
  return base::Wait(s_->cv, lock, ctx, [&] { return test(s_->reports); });
}

}  // namespace quav::server::testing
