// The people a client asks about on the scripted account server: ListPeople answered with the
// accounts of Accounts (their ids, usernames and display names), each call counted with the ids it
// asked, so that a test sees what a host asked and what it answered from its own table.
//
//   AccountServer server;
//   Accounts accounts(server);
//   PeopleRoutes people(server, accounts);
//   accounts.Add({.id = "ac_…", .username = "ann"});
//   ... the host lists people ...
//   people.Asked() == {{"ac_…"}}
//
// Ids of no account are left out of the answer; a request without a bearer token is refused
// UNAUTHENTICATED. The checks of the ids are the host's: the script answers whatever it is asked.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"

namespace quav::server::testing {

class PeopleRoutes {
 public:
  // Scripts the operation on the server; the script outlives this object as the server's.
  PeopleRoutes(AccountServer& server, const Accounts& accounts);

  // The ids of each call, in order.
  std::vector<std::vector<std::string>> Asked() const;
  size_t Calls() const { return Asked().size(); }
  // Accounts answered as removed from now on.
  void Remove(const std::string& id);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
