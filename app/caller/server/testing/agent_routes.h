// The agents an account may hand work to on the scripted account server: ListAgents answers the
// cards a test adds (those whose name or description holds `query`), and PauseAgent and
// ResumeAgent take the change of an agent hosted on a device of the caller's, as the server
// delivers it to that device, answering its receipt.
//
//   AccountServer server;
//   AgentRoutes agents(server);
//   agents.Add(card);  // {.ID = "ann:rev", .Name = "rev", .ServingDeviceName = "Laptop", ...}
//   ... `quav agent pause rev` finds no agent rev on its host and goes through the server ...
//   agents.Delivered() == {"pause rev"}
//
// An agent no card names is refused NOT_FOUND; a request without a bearer token UNAUTHENTICATED.
// Each receipt is recorded at `recorded_at`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct AgentCard;
}  // namespace quav::api

namespace quav::server::testing {

class AgentRoutes {
 public:
  // Scripts the operations on the server; the scripts outlive this object as the server's.
  explicit AgentRoutes(AccountServer& server, std::string recorded_at = "2026-12-30T00:00:00.000Z");

  void Add(const api::AgentCard& card);
  // The changes taken, in order: "pause NAME", "resume NAME".
  std::vector<std::string> Delivered() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
