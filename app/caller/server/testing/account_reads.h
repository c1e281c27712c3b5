// The account's reads that the host holds or completes on the scripted account server: the
// account's secretary (devices.GetAccountSecretary), the organisations (identity.ListMyOrgs), each
// one's member presence (devices.ListPresence) and the server's own device tree with its live
// statuses (devices.ListTree). The test says what each answers; a call without a token is refused
// UNAUTHENTICATED, a presence of an organisation not added NOT_FOUND.
//
//   AccountServer server;
//   AccountReads reads(server);
//   reads.AddOrg("acme", {member});
//   reads.SecretaryFrom([&] { return ...; });  // each read answered as the test says then
//   reads.Status("dev_1", status);  // the tree shows dev_1 with that live status
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct GetAccountSecretaryResult;
struct MemberPresence;
struct SessionStatusNow;
}  // namespace quav::api

namespace quav::server::testing {

class AccountReads {
 public:
  // Scripts the four operations on the server; the script outlives this object as the server's.
  explicit AccountReads(AccountServer& server);

  void Secretary(const api::GetAccountSecretaryResult& secretary);
  // Answers each read with what `now` gives at that read (it is called without this object's
  // lock, and must outlive the server's answers).
  void SecretaryFrom(std::function<api::GetAccountSecretaryResult()> now);
  // An organisation of the account, with its members' presence.
  void AddOrg(const std::string& slug, const std::vector<api::MemberPresence>& members);
  // A live status of a session on a device, which the server's tree shows.
  void Status(const std::string& device, const api::SessionStatusNow& status);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
