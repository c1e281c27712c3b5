// What another device of the account asks this one through the scripted account server: a
// device call delivered on the devices feed as the topic "device.call", and the answers the
// device posts back with AnswerDeviceCall, each kept decoded with a wait on it.
//
//   AccountServer server;
//   Accounts accounts(server);
//   DeviceCalls calls(server, accounts);
//   const std::string id = calls.Call(device, "session.dir", R"({"session_id":"se_1"})");
//   api::AnswerDeviceCallRequest a = calls.Await(ctx, id);
//
// An answer without a valid bearer token is refused UNAUTHENTICATED. While answers are held
// (Hold), the server takes each and never says it got it, as a server too slow to answer does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "base/context.h"

namespace quav::api {
struct AnswerDeviceCallRequest;
}  // namespace quav::api

namespace quav::server::testing {

class DeviceCalls {
 public:
  // Scripts AnswerDeviceCall on the server; the script outlives this object as the server's.
  DeviceCalls(AccountServer& server, Accounts& accounts);

  // Delivers a call of that kind and JSON body to the device; its call id ("call_1", ...).
  std::string Call(const std::string& device, const std::string& kind, const std::string& body);
  // Waits until the device acknowledged the call's delivery; false when ctx ends first.
  bool AwaitDelivered(const base::Context& ctx, const std::string& call) const;
  // Every answer posted for the call, in order.
  std::vector<api::AnswerDeviceCallRequest> Answers(const std::string& call) const;
  // Waits for the first answer to the call; none when ctx ends first.
  std::optional<api::AnswerDeviceCallRequest> Await(const base::Context& ctx,
                                                    const std::string& call) const;
  // From now on answers are held (true), or taken as before (false). A held answer is not among
  // Answers; its post waits for an answer until the device gives up or the server stops.
  void Hold(bool hold);
  // Waits until n answers were held in all; false when ctx ends first.
  bool AwaitHeld(const base::Context& ctx, int n) const;

 private:
  struct State;
  Accounts& accounts_;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
