// The usage pull on the scripted account server: the pages a device's pull of
// /sessions/v1/usage/turns is answered with, as a test queues them.
//
//   AccountServer server;
//   UsageRoutes usage(server);
//   usage.Queue(api::ListUsageTurnsResult{...});  // answered in order
//   usage.Hold();                                 // answers wait until Release
//
// Once the queue is empty a pull is answered with an empty last page. Every pull's `after` is
// kept, in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct ListUsageTurnsResult;
}  // namespace quav::api

namespace quav::server::testing {

class UsageRoutes {
 public:
  // Scripts the pull on the server; the script outlives this object as the server's.
  explicit UsageRoutes(AccountServer& server);

  void Queue(const api::ListUsageTurnsResult& page);
  // Answers wait from now until Release (or the server goes).
  void Hold();
  void Release();
  // The `after` of each pull so far, "" for one from the start.
  std::vector<std::string> Afters() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
