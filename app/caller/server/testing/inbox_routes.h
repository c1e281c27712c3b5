// The account's inbox on the scripted account server: ListInbox, GetInboxSummary and MarkInbox
// answered from the inbox items the chat feed carries (Feeds), so that what a host copies and
// what it asks the server agree. A mark changes the items and puts them on the feed again, as the
// server's own marks reach a device, its answer naming the feed position they reached. Each
// operation's calls are counted.
//
//   AccountServer server;
//   Feeds feeds(server);
//   InboxRoutes inbox(server, feeds);
//   feeds.Put("chat", "inbox", "in_1", R"({"id":"in_1","state":1,...})");
//   ... the host passes `quav inbox summary` on ...
//   inbox.Calls("GetInboxSummary") == 1
//
// Listings page newest first by updated_at with cursors of the server's own ("srv:" and an
// offset); a request without a bearer token is refused UNAUTHENTICATED.
#pragma once

#include <memory>
#include <string_view>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"

namespace quav::server::testing {

class InboxRoutes {
 public:
  // Scripts the operations on the server over the feeds' inbox items; the scripts outlive this
  // object as the server's, and hold the feeds by reference: the feeds must outlive the server's
  // answers.
  InboxRoutes(AccountServer& server, Feeds& feeds);

  // How many calls of the operation ("ListInbox", "GetInboxSummary", "MarkInbox") came in.
  int Calls(std::string_view op) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
