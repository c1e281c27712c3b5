// The account's chats on the scripted account server, as far as a device writes in them:
// SendChatMessage into the chats a test adds, each message numbered in its chat and answered with
// the chat and the message as the server holds them, every request kept decoded; a repeat of a
// command id is answered as it was the first time and not kept again.
//
//   AccountServer server;
//   ChatRoutes chats(server);
//   chats.Add("ch_1", "acc_2");
//   chats.SetPositions("chat=12");   // the feed position each answer reports
//   ... the host passes `quav chat send ch_1 --body hi` on ...
//   chats.Sent().size() == 1
//
// A message to a chat not added is refused NOT_FOUND; a request without a bearer token is
// refused UNAUTHENTICATED.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct SendChatMessageRequest;
}  // namespace quav::api

namespace quav::server::testing {

class ChatRoutes {
 public:
  // Scripts the operation on the server; the script outlives this object as the server's.
  explicit ChatRoutes(AccountServer& server);

  // A chat of the account with that member.
  void Add(const std::string& chat, const std::string& with);
  // The Quav-Feed-Position every later answer carries ("chat=12"); empty sends none.
  void SetPositions(std::string text);

  // The messages written, in order, as they came.
  std::vector<api::SendChatMessageRequest> Sent() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
