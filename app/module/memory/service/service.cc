// The service's making, its readings of the login and the clock, and the reporter's state.
#include "app/module/memory/service/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/port/link.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"

namespace quav::memory::service {

namespace {

constexpr base::Duration kDefaultTimeout = 30 * base::kSecond;

}  // namespace

// The counter keeps IDs apart within the process even when two calls read the same clock value:
// process 42 at 1000 gives 42-1000-1 and then 42-1000-2.
std::string NewCommandID() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1) + 1;
  const int64_t ns = base::Now().time_since_epoch().count();
  return fmt::format("{}-{}-{}", static_cast<int64_t>(getpid()), ns, n);
}

std::unique_ptr<Service> Service::New(store::Store* st, Options opt) {
  if (opt.Now == nullptr) opt.Now = &base::RealTime();
  // Zero and negative both count as unset, so no call is given a limit that has already passed.
  if (opt.Timeout <= base::Duration::zero()) opt.Timeout = kDefaultTimeout;
  return std::unique_ptr<Service>(new Service(st, std::move(opt)));
}

Service::Service(store::Store* st, Options opt) : st_(st), opt_(std::move(opt)) {}

Service::~Service() = default;

base::Time Service::Now() { return opt_.Now->Now(); }

base::Context Service::WithTimeout(const base::Context& ctx) const {
  return ctx.WithTimeout(opt_.Timeout);
}

// Tells signed out from unreadable: a missing login source or a failed precondition gives an empty
// reading, and other failures are thrown. Follow drops every row on an empty reading, so a passing
// failure must not look like one.
Service::LoginRead Service::ReadLogin() {
  if (opt_.Login == nullptr) return {};
  try {
    const port::Login l = opt_.Login->CurrentLogin();
    return LoginRead{.Key = {l.AccountID, l.Epoch}, .SignedIn = true};
  } catch (const std::exception& e) {
    const auto* typed = base::As<fail::Error>(e);
    if (typed != nullptr && typed->Code() == api::Code::FAILED_PRECONDITION) return {};
    throw;
  }
}

port::Login Service::SignedIn() {
  if (opt_.Login == nullptr) throw fail::MemoryHostSignedOutRunQuav();
  return opt_.Login->CurrentLogin();
}

// The first call only records the login, with nothing to compare it to. After account ac_1 at
// epoch 1, the same key gives false and epoch 2 gives true. Follow passes an empty key for signed
// out, so signing out counts as a move.
bool Service::Moved(const dal::Login& key) {
  std::lock_guard lock(mu_);
  const bool moved = seen_ && login_ != key;
  login_ = key;
  seen_ = true;
  return moved;
}

void Service::ForgetReport() {
  std::lock_guard lock(mu_);
  report_err_.clear();
  reported_at_ = {};
  swept_queued_ = 0;
  swept_live_ = 0;
}

void Service::NoteSwept(int64_t queued, int64_t live) {
  std::lock_guard lock(mu_);
  swept_queued_ += queued;
  swept_live_ += live;
}

void Service::SetReportErr(std::string text) {
  std::lock_guard lock(mu_);
  report_err_ = std::move(text);
}

// Wakes that come while one is pending do not add further runs.
void Service::ReportSoon() { wake_.TryPush(true); }

}  // namespace quav::memory::service
