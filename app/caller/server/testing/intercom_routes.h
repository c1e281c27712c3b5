// The agents' messages to each other on the scripted account server: MessageSession from a
// session's agent to another session's, each kept decoded and answered with the stored message,
// accepted; the same text again from the same session to the same one is a duplicate, answered
// with the first message. A repeat of a command id is answered as it was the first time and not
// kept again.
//
//   AccountServer server;
//   IntercomRoutes intercom(server);
//   ... the host passes a message_session call on ...
//   intercom.Sent()[0].SessionID == "se_b"
//
// A request without a bearer token is refused UNAUTHENTICATED; one without both session ids or
// with a blank text INVALID_ARGUMENT. The messages go nowhere further: a test of their delivery
// plays it itself.
#pragma once

#include <memory>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct MessageSessionRequest;
}  // namespace quav::api

namespace quav::server::testing {

class IntercomRoutes {
 public:
  // Scripts the operation on the server; the script outlives this object as the server's.
  explicit IntercomRoutes(AccountServer& server);

  // The messages taken, in order, as they came (duplicates too).
  std::vector<api::MessageSessionRequest> Sent() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
