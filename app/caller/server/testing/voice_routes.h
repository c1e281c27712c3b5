// The voice service's status on the scripted account server: GetVoice answers the status a test
// sets (whether the server recognises and synthesises speech, the account's spend this month);
// a request without a bearer token is refused UNAUTHENTICATED.
//
//   AccountServer server;
//   VoiceRoutes voice(server);
//   voice.Set(status);  // {.Recognize = true, .SpentMicro = 1250000, ...}
//   ... the host passes `quav voice status` on ...
#pragma once

#include <memory>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct VoiceStatus;
}  // namespace quav::api

namespace quav::server::testing {

class VoiceRoutes {
 public:
  // Scripts the operation on the server; the script outlives this object as the server's.
  explicit VoiceRoutes(AccountServer& server);

  void Set(const api::VoiceStatus& status);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
