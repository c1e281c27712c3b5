// The account's verified outside identities on the scripted account server: GetLogins lists the
// identities a test verifies (its `logins` always empty, as the server sends it), and
// UnbindExternalIdentity unlinks the one of a provider and issuer (the query's, empty by
// default), answering whether one was linked; a request without a bearer token is refused
// UNAUTHENTICATED.
//
//   AccountServer server;
//   LoginRoutes logins(server);
//   logins.Verify({.Provider = "github", .Login = "ann", .VerifiedAt = "2020-01-02T03:04:00Z"});
//   ... the host passes `quav auth login-list` on ...
//
// Verifying a provider and issuer again renews its identity in its place. The reads of the list
// are counted, so that a test can play an identity gained while a command waits on the list.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
struct ExternalIdentity;
}  // namespace quav::api

namespace quav::server::testing {

class LoginRoutes {
 public:
  // Scripts the operations on the server; the scripts outlive this object as the server's.
  explicit LoginRoutes(AccountServer& server);

  // Answers how many reads of the list were answered before it.
  size_t Verify(const api::ExternalIdentity& identity);
  std::vector<api::ExternalIdentity> Verified() const;
  // Waits until n reads of the list were answered; false when ctx ends first.
  bool AwaitReads(const base::Context& ctx, size_t n) const;
  size_t Reads() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
