/*
 * Sign-in questions pass through to the login part, while release and update state lives here
 * under one mutex. Announce and Refuse set that state from the test's side, and the host's calls
 * read it or add to it.
 */
#include "app/port/testing/link_host.h"

#include <utility>

#include "base/error.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::port::testing {

std::pair<std::string, std::string> FakeHostLink::Signed() {
  return login ? login->Signed() : std::pair<std::string, std::string>{};
}

// Null without a login part, so a caller must check before waiting on it.
std::shared_ptr<const base::Signal> FakeHostLink::LoginChanged() {
  return login ? login->LoginChanged() : nullptr;
}

std::shared_ptr<const base::Signal> FakeHostLink::LinkChanged() {
  return login ? login->LinkChanged() : nullptr;
}

void FakeHostLink::ReportDeviceChecks(
    const base::Context&, const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) {
  // Decided before the report is told, so that a test that then changes it sees this one
  // through as it was.
  const bool failing = failChecks;
  reports.Push(checks.size());
  if (failing) throw base::Error("signed out");
}

std::shared_ptr<const base::Signal> FakeHostLink::ReleaseChanged() {
  std::lock_guard l(mu_);
  return changed_;
}

int64_t FakeHostLink::ReleaseSerial() {
  std::lock_guard l(mu_);
  return serial_;
}

void FakeHostLink::ReportUpdate(const base::Context&, const api::ReportUpdateRequest& req) {
  std::exception_ptr refused;
  {
    // The version is recorded even when the report is then refused.
    std::lock_guard l(mu_);
    tried_.push_back(req.ToVersion);
    if (auto it = refuse_.find(req.ToVersion); it != refuse_.end()) refused = it->second;
  }
  if (refused) std::rethrow_exception(refused);
}

void FakeHostLink::Announce(int64_t serial) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard l(mu_);
    serial_ = serial;
    // Serial and signal change under one lock, so whoever wakes on the old signal reads the new
    // serial. Taking ReleaseChanged before ReleaseSerial misses no announcement.
    fired = std::exchange(changed_, std::make_shared<base::Signal>());
  }
  fired->Notify();
}

void FakeHostLink::Refuse(const std::string& to, std::exception_ptr e) {
  std::lock_guard l(mu_);
  // Stays in force for every later report to that version; a null failure lifts it.
  refuse_[to] = std::move(e);
}

std::vector<std::string> FakeHostLink::tried() {
  std::lock_guard l(mu_);
  return tried_;
}

}  // namespace quav::port::testing
