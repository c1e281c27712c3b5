// The account's organisations on the scripted account server: each one's members with their
// roles and verified identities, its bots, and the invitations into it, as identity's routes
// answer them to the caller the bearer token names (an account of Accounts).
//
//   AccountServer server;
//   Accounts accounts(server);
//   OrgRoutes orgs(server, accounts);
//   orgs.AddOrg("acme", "Acme");
//   orgs.AddMember("acme", {.Username = "bob", .Role = api::OrgRole::OWNER, ...});
//   ... the host passes `quav org members acme` and `quav org invite acme cy` on ...
//
// It scripts GetOrg, ListOrgMembers, ListOrgBots, InviteOrgMember, ListOrgInvitations,
// ListMyInvitations, AcceptInvitation and DeclineInvitation. A caller who is not a member of the
// organisation is answered NOT_FOUND, as for one that does not exist; a Member listing or making
// invitations PERMISSION_DENIED, as is an Admin inviting an Admin. Inviting a username no account
// holds makes that account (its sign-in address the username) with a one-time code that resets
// its password, so that the sign-in an invitation prints works. Member listings filter by `q`
// (in the username or display name) and page with cursors of the server's own ("srv:" and an
// offset). Every invitation is made at Options' `now` and ends at its `until`; an invitation's
// inviter is the caller's account id, as the server sends it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"

namespace quav::api {
struct OrgBot;
struct OrgInvitation;
struct OrgMember;
}  // namespace quav::api

namespace quav::server::testing {

class OrgRoutes {
 public:
  struct Options {
    std::string now = "2026-12-30T00:00:00Z";         // when each invitation is made
    std::string until = "2027-01-06T00:00:00Z";       // when each invitation ends
    std::string code_until = "2027-01-01T00:00:00Z";  // when each one-time code ends
  };

  // Scripts the operations on the server; the scripts outlive this object as the server's.
  OrgRoutes(AccountServer& server, const Accounts& accounts)
      : OrgRoutes(server, accounts, Options{}) {}
  OrgRoutes(AccountServer& server, const Accounts& accounts, Options options);

  void AddOrg(const std::string& slug, const std::string& display_name);
  // A member of the organisation, listed in the order added.
  void AddMember(const std::string& slug, const api::OrgMember& member);
  // A bot the organisation made; `max` the number of active bots it may have (0: not said).
  void AddBot(const std::string& slug, const api::OrgBot& bot);
  void SetBotMax(const std::string& slug, int max);
  // An invitation into the organisation made by someone else (its inviter an account id).
  void AddInvitation(const std::string& slug, const api::OrgInvitation& invitation);
  // The pending invitations of the organisation, in the order made.
  std::vector<api::OrgInvitation> Invitations(const std::string& slug) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
