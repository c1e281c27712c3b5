/*
 * Keeps a list of verified identities that two server handlers and the test's own calls read and
 * change under one mutex. A read copies the list, then counts itself and wakes waiters before it
 * lets go of the lock, so the count and the list stay in step. A test can take the count from
 * Verify and wait with AwaitReads for a later read, which carries the new identity unless it was
 * unbound meanwhile.
 */
#include "app/caller/server/testing/login_routes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::server::testing {

struct LoginRoutes::State {
  mutable std::mutex mu;  // guards verified and reads
  mutable std::condition_variable_any read_cv;
  std::vector<api::ExternalIdentity> verified;
  size_t reads = 0;
};

LoginRoutes::LoginRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  std::shared_ptr<State> s = s_;
  server.On("identity", "GetLogins", [s](const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    std::lock_guard lock(s->mu);
    api::GetLoginsResult out;
    out.Logins.emplace();
    out.Verified.emplace();
    for (const auto& id : s->verified) {
      out.Verified->push_back(std::make_shared<api::ExternalIdentity>(id));
    }
    ++s->reads;
    s->read_cv.notify_all();
    return Reply::Record(out);
  });
  server.On("identity", "UnbindExternalIdentity", [s](const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    const std::string provider = r.Segment(3);
    const std::string issuer = r.Param("issuer");
    std::lock_guard lock(s->mu);
    api::UnbindExternalIdentityResult out;
    // An identity is matched by provider and issuer together; whether anything was removed becomes
    // the answer, so a second unbind of the same pair reports false and is not refused.
    out.Unbound = std::erase_if(s->verified, [&](const api::ExternalIdentity& id) {
                    return id.Provider == provider && id.Issuer == issuer;
                  }) > 0;
    return Reply::Record(out);
  });
}

size_t LoginRoutes::Verify(const api::ExternalIdentity& identity) {
  std::lock_guard lock(s_->mu);
  auto same = [&](const api::ExternalIdentity& id) {
    return id.Provider == identity.Provider && id.Issuer == identity.Issuer;
  };
  auto it = std::find_if(s_->verified.begin(), s_->verified.end(), same);
  if (it == s_->verified.end()) {
    s_->verified.push_back(identity);
  } else {
    *it = identity;
  }
  // Taken under the same lock as the change: if this gives 2, the third read is the first to see
  // the identity, and AwaitReads(ctx, 3) waits for it.
  return s_->reads;
}

std::vector<api::ExternalIdentity> LoginRoutes::Verified() const {
  std::lock_guard lock(s_->mu);
  return s_->verified;
}

bool LoginRoutes::AwaitReads(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->read_cv, lock, ctx, [&] { return s_->reads >= n; });
}

size_t LoginRoutes::Reads() const {
  std::lock_guard lock(s_->mu);
  return s_->reads;
}

}  // namespace quav::server::testing
