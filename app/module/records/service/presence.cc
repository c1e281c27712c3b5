// The secretary's marks, the account's secretary as the server says, the organisations and their
// members' presence, all as held answers of the login.
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/module/records/service/devices_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"

namespace quav::records::service {

namespace {

// A typed call of the server under the service's Timeout, its failure mapped.
template <class Req, class Res>
Res called(const Options& opt, const port::Login& login,
           std::shared_ptr<Res> (port::Server::*call)(const base::Context&, std::string_view,
                                                      std::string_view, const Req&),
           const Req& req) {
  if (opt.Server == nullptr) throw base::Error("records: no account server to ask");
  try {
    const base::Context ctx = base::Context().WithTimeout(opt.Timeout);
    return *(opt.Server->*call)(ctx, login.Server, login.Token, req);
  } catch (...) {
    std::rethrow_exception(Serving::serverErrOf(opt, std::current_exception()));
  }
}

using PresenceMap = std::map<std::string, api::MemberPresence>;

// An organisation's slug as the copy tags it: trimmed, lower case.
std::string slugOf(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return base::AsciiLower(s);
}

}  // namespace

void LoginFollow::ownPresenceMoved(const api::MemberPresence* p) {
  if (p != nullptr && !p->AccountID.empty()) {
    try {
      if (opt_.Login->CurrentLogin().AccountID != p->AccountID) return;
    } catch (const std::exception&) {
      return;  // signed out: nobody's own
    }
  }
  std::lock_guard lock(sec_mu_);
  ++sec_.presence;
}

void LoginFollow::ownDevicesMoved(bool presence) {
  std::lock_guard lock(sec_mu_);
  ++sec_.devices;
  if (presence) ++sec_.presence;
}

LoginFollow::SecretaryMarks LoginFollow::secretaryMarks() {
  std::lock_guard lock(sec_mu_);
  return sec_;
}

api::GetAccountSecretaryResult LoginFollow::accountSecretary(const port::Login& login) {
  const SecretaryMarks m = secretaryMarks();
  const std::string key = fmt::format("{}/{}/{}", m.presence, m.devices, marks_.mark("settings"));
  answers& set = held_.accountSecretary();
  // One answer at a time: the one read at other marks is retired.
  set.dropWhere([&](std::string_view name) { return name != key; });
  return hold<api::GetAccountSecretaryResult>(
      held_, set, key, false,
      [&]() -> heldValue<api::GetAccountSecretaryResult> {
        return {called(opt_, login, &port::Server::GetAccountSecretaryWhole,
                       api::GetAccountSecretaryRequest{}),
                ender{"devices", {}}};
      },
      login);
}

api::AccountListOrgsResult LoginFollow::ListOrgs() {
  const port::Login login = signedIn();
  return hold<api::AccountListOrgsResult>(
      held_, held_.orgs(), "orgs", false,
      heldFor<api::AccountListOrgsResult>(
          [&] {
            api::ListMyOrgsResult got =
                called(opt_, login, &port::Server::ListMyOrgsWhole, api::ListMyOrgsRequest{});
            api::AccountListOrgsResult out;
            out.Items = std::move(got.Items);
            return out;
          },
          opt_.OrgsRefresh),
      login);
}

api::ListPresenceResult LoginFollow::ListPresence(const api::ListPresenceRequest& req) {
  const port::Login login = signedIn();
  const std::string org = slugOf(req.Org);
  api::ListPresenceRequest asked;
  asked.Org = org;
  auto read = [&] { return called(opt_, login, &port::Server::ListPresence, asked); };
  // Held only while pushed presence can reach it: over the link, for an organisation whose
  // member changes the chat feed brings.
  const bool holdable = linkUp() && sync_.sourceLive(login.Server, login.Token, "chat") &&
                        listings_.orgID(login.Server, org).has_value();
  if (!holdable) return read();
  return hold<api::ListPresenceResult>(held_, held_.orgs(), "presence " + org, false,
                                       heldFor<api::ListPresenceResult>(read, opt_.OrgsRefresh),
                                       login);
}

std::map<std::string, api::MemberPresence> LoginFollow::presence() {
  std::optional<port::Login> login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    return {};  // nobody's members
  }
  auto merged = [&]() -> heldValue<PresenceMap> {
    PresenceMap out;
    const api::AccountListOrgsResult orgs = ListOrgs();
    for (const auto& org : orgs.GetItems()) {
      if (!org) continue;
      api::ListPresenceRequest req;
      req.Org = org->Slug;
      const api::ListPresenceResult members = ListPresence(req);
      for (const auto& p : members.GetItems()) {
        if (!p || p->AccountID.empty()) continue;
        auto [it, added] = out.try_emplace(p->AccountID, *p);
        if (added) continue;
        it->second.Online = it->second.Online || p->Online;
        if (!it->second.Secretary && p->Secretary) it->second.Secretary = p->Secretary;
      }
    }
    return {std::move(out), ender{"link", {}}};
  };
  try {
    return hold<PresenceMap>(held_, held_.presence(), "presence", false, merged, *login);
  } catch (const std::exception&) {
    std::optional<std::string> last = held_.presence().last(ownerKey(*login), "presence");
    if (!last) return {};
    try {
      return heldCodec<PresenceMap>::decode(*last);
    } catch (const std::exception&) {
      return {};
    }
  }
}

api::AccountListOrgsResult Devices::ListOrgs() { return login_.ListOrgs(); }

api::ListPresenceResult Devices::ListPresence(const api::ListPresenceRequest& req) {
  return login_.ListPresence(req);
}

void Devices::presenceReaders(RouteTables& s) {
  // Always answered here, held or read: the secretary's answer is no copy, and a server that
  // does not answer has no stale one to stand for it.
  CopyRead sec;
  sec.kept = true;
  sec.query = readOf<api::GetAccountSecretaryRequest, api::GetAccountSecretaryResult>(
      [this](const port::Login& login, const api::GetAccountSecretaryRequest&,
             bool) -> std::optional<api::GetAccountSecretaryResult> {
        return login_.accountSecretary(login);
      });
  s.copyReads["devices.GetAccountSecretary"] = std::move(sec);
}

}  // namespace quav::records::service
