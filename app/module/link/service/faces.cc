/*
 * Answers the other modules' questions about the link by calling the one Service, and keeps no
 * state of its own. Signals, logins and reports pass through, while Person, ReportDeviceChecks and
 * Signed reshape values between the port's types and the service's.
 */
#include "app/module/link/service/faces.h"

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

port::Login Faces::CurrentLogin() { return service_.CurrentLogin(); }

std::optional<port::Login> Faces::LoginInForce() { return service_.LoginInForce(); }

std::string Faces::SignedInAccount() { return service_.SignedInAccount(); }

// Both values come from one service call, so they are not pieced together from two separate reads
// of the login.
port::SignedInPerson Faces::Person() {
  auto [username, pronouns] = service_.SignedInPronouns();
  return {.Username = std::move(username), .Pronouns = static_cast<int>(pronouns)};
}

std::shared_ptr<const base::Signal> Faces::LoginChanged() { return service_.LoginChanged(); }

std::shared_ptr<const base::Signal> Faces::LinkConnected() { return service_.LinkConnected(); }

std::shared_ptr<const base::Signal> Faces::LinkChanged() { return service_.LinkChanged(); }

void Faces::ReportDeviceChecks(const base::Context& ctx,
                               const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) {
  std::vector<api::DeviceCheck> sent;
  sent.reserve(checks.size());
  for (const auto& c : checks) {
    // Null entries are dropped and the order is kept: three checks with one null send two. An
    // empty list is still reported.
    if (c) sent.push_back(*c);
  }
  service_.ReportDeviceChecks(ctx, sent);
}

std::shared_ptr<const base::Signal> Faces::ReleaseChanged() { return service_.ReleaseChanged(); }

int64_t Faces::ReleaseSerial() { return service_.ReleaseSerial(); }

void Faces::ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) {
  service_.ReportUpdate(ctx, req);
}

// Gives the account id and username together or two empty strings, never one without the other, so
// a caller may test either.
std::pair<std::string, std::string> Faces::Signed() {
  api::GetAccountStatusResult got = service_.GetStatus();
  if (!got.Status || !got.Status->SignedIn) return {};
  const std::string id = got.Status->GetAccountID();
  const std::string username = got.Status->GetUsername();
  // A signed-in status that lacks the id or the username counts as not signed in here.
  if (id.empty() || username.empty()) return {};
  return {id, username};
}

}  // namespace quav::link::service
