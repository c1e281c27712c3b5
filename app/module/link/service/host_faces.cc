/*
 * Passes the host's calls on to the one link service it refers to and keeps no state of its own.
 * ReportDeviceChecks also turns shared checks into plain values, and Signed cuts the account
 * status down to an id and a username. Failures of the service reach the caller unchanged.
 */
#include "app/module/link/service/host_faces.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/module/link/service/service.h"
#include "base/context.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::link::service {

std::shared_ptr<const base::Signal> HostFaces::LinkChanged() { return service_.LinkChanged(); }

std::shared_ptr<const base::Signal> HostFaces::LoginChanged() { return service_.LoginChanged(); }

void HostFaces::ReportDeviceChecks(const base::Context& ctx,
                                   const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) {
  std::vector<api::DeviceCheck> sent;
  sent.reserve(checks.size());
  for (const auto& c : checks) {
    // Null entries are dropped: three checks with one null among them send two.
    if (c) sent.push_back(*c);
  }
  service_.ReportDeviceChecks(ctx, sent);
}

std::shared_ptr<const base::Signal> HostFaces::ReleaseChanged() {
  return service_.ReleaseChanged();
}

int64_t HostFaces::ReleaseSerial() { return service_.ReleaseSerial(); }

void HostFaces::ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) {
  service_.ReportUpdate(ctx, req);
}

std::pair<std::string, std::string> HostFaces::Signed() {
  api::GetAccountStatusResult got = service_.GetStatus();
  if (!got.Status || !got.Status->SignedIn) return {};
  const std::string id = got.Status->GetAccountID();
  const std::string username = got.Status->GetUsername();
  // Both or neither: a login that lacks its id or its username reads as signed out.
  if (id.empty() || username.empty()) return {};
  return {id, username};
}

std::string HostFaces::SignedInAccount() { return service_.SignedInAccount(); }

}  // namespace quav::link::service
