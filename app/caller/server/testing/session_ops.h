// The account's session ops on the scripted account server: ops a test gives a device go out on
// the session feed, and the device's reports of them (ReportSessionOp) move them on: each report
// sets the op's state, raises its version, puts it on the feed again and is answered with the op
// as it now stands. A report of an op the server never gave is refused NOT_FOUND; one without a
// bearer token UNAUTHENTICATED.
//
//   AccountServer server;
//   Feeds feeds(server);
//   SessionOps ops(server, feeds);
//   ops.Give(op);  // op.device names the host's device
//   ... the host reports ...
//   ops.Op(op.id).state == SUCCEEDED
//
// The feeds must outlive the server's calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"

namespace quav::api {
struct ReportSessionOpRequest;
struct SessionOp;
}  // namespace quav::api

namespace quav::server::testing {

class SessionOps {
 public:
  // Scripts ReportSessionOp on the server; the script outlives this object as the server's.
  SessionOps(AccountServer& server, Feeds& feeds);

  // Gives the op (as it is, version and all) and puts it on the session feed.
  void Give(const api::SessionOp& op);
  // The op as the server holds it now; an empty op for one never given.
  api::SessionOp Op(const std::string& id) const;
  // The reports taken, in order.
  std::vector<api::ReportSessionOpRequest> Reports() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
