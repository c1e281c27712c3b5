/*
 * Answers sessions.ListUsageTurns from a queue of pages kept as JSON text, one page a pull. A pull
 * notes its cursor, waits while answers are held, then takes the front page. The route and the
 * test-side methods share one state under one mutex.
 */
#include "app/caller/server/testing/usage_routes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "server/api/model/codec.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

struct UsageRoutes::State {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable released;
  std::deque<std::string> pages;
  std::vector<std::string> afters;
  bool held = false;

  Reply Pull(const Request& r) {
    std::unique_lock lock(mu);
    // Noted before the wait, so Afters shows a pull that is still held.
    afters.push_back(r.Param("after"));
    // Waiting gives up mu, so Queue and Release can run meanwhile, and a page queued during the
    // hold can still answer this pull.
    released.wait(lock, [&] { return !held; });
    if (pages.empty()) return Reply::Record(api::ListUsageTurnsResult{});
    std::string page = std::move(pages.front());
    pages.pop_front();
    return Reply::Json(std::move(page));
  }
};

UsageRoutes::UsageRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  std::shared_ptr<State> s = s_;
  server.On("sessions", "ListUsageTurns", [s](const Request& r) { return s->Pull(r); });
}

void UsageRoutes::Queue(const api::ListUsageTurnsResult& page) {
  std::lock_guard lock(s_->mu);
  s_->pages.push_back(api::ToJSON(page));
}

void UsageRoutes::Hold() {
  std::lock_guard lock(s_->mu);
  s_->held = true;
}

void UsageRoutes::Release() {
  {
    std::lock_guard lock(s_->mu);
    s_->held = false;
  }
  s_->released.notify_all();
}

std::vector<std::string> UsageRoutes::Afters() const {
  std::lock_guard lock(s_->mu);
  return s_->afters;
}

}  // namespace quav::server::testing
