// What a device sends to the account's other devices on the scripted account server: the session
// ops it sends (SendSessionOp) to a session that another device of the account hosts, as the
// session feed (Feeds) names its device by key ("dev_far/se_1"); each is kept decoded and
// answered with the op as the server gives it to that device, accepted until it expires. A repeat
// of a command id is answered as it was the first time and not kept again.
//
//   AccountServer server;
//   Feeds feeds(server);
//   ElsewhereRoutes elsewhere(server, feeds);
//   feeds.Put("session", "session", "dev_far/se_1", R"({"id":"se_1",...})");
//   ... the host archives se_1, which runs on dev_far ...
//   elsewhere.Sent()[0].Kind == api::SessionOpKind::ARCHIVE
//
// An op on a session the feed does not hold is refused NOT_FOUND; a request without a bearer
// token UNAUTHENTICATED. The feeds must outlive the server's calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"

namespace quav::api {
struct SendSessionOpRequest;
}  // namespace quav::api

namespace quav::server::testing {

class ElsewhereRoutes {
 public:
  // The time every op given expires at, as the wire writes it.
  static constexpr char kExpiresAt[] = "2026-01-02T00:00:00.000Z";

  // Scripts the operation on the server; the script outlives this object as the server's.
  ElsewhereRoutes(AccountServer& server, Feeds& feeds);

  // The ops sent, in order, as they came.
  std::vector<api::SendSessionOpRequest> Sent() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
