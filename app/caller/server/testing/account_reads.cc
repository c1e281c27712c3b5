/*
 * Answers four account reads on a test server from one shared state that the test fills in. The
 * constructor registers a handler for each operation, and each handler holds its own shared
 * pointer to the state, so it does not depend on this object's lifetime. A setter called later
 * changes what the next read returns. Handlers refuse an unsigned request before they touch the
 * state, and a mutex keeps setters and handlers apart.
 */
#include "app/caller/server/testing/account_reads.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"

namespace quav::server::testing {

struct AccountReads::State {
  mutable std::mutex mu;  // guards everything below
  api::GetAccountSecretaryResult secretary;
  std::function<api::GetAccountSecretaryResult()> secretary_now;  // when set, answers instead
  std::vector<std::string> orgs;                                  // in the order added
  std::map<std::string, std::vector<api::MemberPresence>> members;
  std::vector<std::string> devices;  // in the order first given a status
  std::map<std::string, std::vector<api::SessionStatusNow>> statuses;

  // An empty result means the request may go on. Any non-empty Authorization header passes, as the
  // token itself is not compared. It reads no state and so needs no lock.
  static std::optional<Reply> Unsigned(const Request& r) {
    if (!r.header.Get("Authorization").empty()) return std::nullopt;
    return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
  }
};

AccountReads::AccountReads(AccountServer& server) : s_(std::make_shared<State>()) {
  // The handlers capture this pointer by value and not the object itself.
  std::shared_ptr<State> s = s_;
  server.On("devices", "GetAccountSecretary", [s](const Request& r) {
    if (auto no = State::Unsigned(r)) return *no;
    std::function<api::GetAccountSecretaryResult()> now;
    {
      std::lock_guard lock(s->mu);
      if (!s->secretary_now) return Reply::Record(s->secretary);
      // Copied under the lock and called after it is released. The mutex is not recursive, so a
      // callback that used one of the setters would otherwise block on it.
      now = s->secretary_now;
    }
    return Reply::Record(now());
  });
  server.On("identity", "ListMyOrgs", [s](const Request& r) {
    if (auto no = State::Unsigned(r)) return *no;
    std::lock_guard lock(s->mu);
    api::ListMyOrgsResult out;
    // Makes the list present even with no organisation added.
    out.Items.emplace();
    for (const std::string& slug : s->orgs) {
      auto org = std::make_shared<api::Org>();
      org->ID = "org_" + slug;
      org->Slug = slug;
      out.Items->push_back(std::move(org));
    }
    return Reply::Record(out);
  });
  server.On("devices", "ListPresence", [s](const Request& r) {
    if (auto no = State::Unsigned(r)) return *no;
    std::lock_guard lock(s->mu);
    // Looked up by slug, the key AddOrg stores under.
    auto it = s->members.find(r.Segment(3));
    if (it == s->members.end()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "not a member of this organization");
    }
    api::ListPresenceResult out;
    out.Items.emplace();
    for (const auto& m : it->second) out.Items->push_back(std::make_shared<api::MemberPresence>(m));
    return Reply::Record(out);
  });
  server.On("devices", "ListTree", [s](const Request& r) {
    if (auto no = State::Unsigned(r)) return *no;
    std::lock_guard lock(s->mu);
    api::ListTreeResult out;
    out.Devices.emplace();
    for (const std::string& id : s->devices) {
      auto d = std::make_shared<api::TreeDevice>();
      d->Device = std::make_shared<api::Device>();
      d->Device->ID = id;
      d->Sessions.emplace();
      d->Statuses.emplace();
      // The lookup adds nothing, since Status gives each listed device an entry.
      for (const auto& st : s->statuses[id]) {
        d->Statuses->push_back(std::make_shared<api::SessionStatusNow>(st));
      }
      out.Devices->push_back(std::move(d));
    }
    return Reply::Record(out);
  });
}

void AccountReads::Secretary(const api::GetAccountSecretaryResult& secretary) {
  std::lock_guard lock(s_->mu);
  s_->secretary = secretary;
}

void AccountReads::SecretaryFrom(std::function<api::GetAccountSecretaryResult()> now) {
  std::lock_guard lock(s_->mu);
  // Passing an empty function brings back the fixed record.
  s_->secretary_now = std::move(now);
}

void AccountReads::AddOrg(const std::string& slug,
                          const std::vector<api::MemberPresence>& members) {
  std::lock_guard lock(s_->mu);
  // Tested before the assignment creates the key. Adding "acme" twice replaces its members but
  // lists it once, at its first place.
  if (s_->members.count(slug) == 0) s_->orgs.push_back(slug);
  s_->members[slug] = members;
}

void AccountReads::Status(const std::string& device, const api::SessionStatusNow& status) {
  std::lock_guard lock(s_->mu);
  // Must come before the push below, whose operator[] creates the entry. Unlike members, statuses
  // add up: two calls for one device show both.
  if (s_->statuses.count(device) == 0) s_->devices.push_back(device);
  s_->statuses[device].push_back(status);
}

}  // namespace quav::server::testing
