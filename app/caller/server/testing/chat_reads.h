// The account's chat reads on the scripted account server, answered from what its chat feed
// holds (Feeds), as the real server answers them from its own store: the chat list (pinned
// chats first, then the rest, each the latest active first), a chat with its messages, a group's
// topics and a topic with its messages, paged as the requests ask; and MarkReplyRequest, which
// sets the state of the reply request on the asking member's entry (the chat's, or the topic's
// when the request names one) and puts the chat or the topic back into the feed, so that the
// feed carries the change as it would.
//
//   AccountServer server;
//   Feeds feeds(server);
//   ChatReads reads(server, feeds, "acc_bob");
//   feeds.Put("chat", "chat", "ch_1", R"({"id":"ch_1","with":"acc_cara"})");
//
// A chat the feed lacks is refused NOT_FOUND, the topics of a chat of two FAILED_PRECONDITION.
// The answers never mark a chat self: that is the host's to do.
#pragma once

#include <memory>
#include <string>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"

namespace quav::server::testing {

class ChatReads {
 public:
  // Scripts the operations on the server; the scripts hold the feeds by reference, so the feeds
  // must outlive the server's answers. member is the account whose reply requests are marked.
  ChatReads(AccountServer& server, Feeds& feeds, std::string member);
};

}  // namespace quav::server::testing
