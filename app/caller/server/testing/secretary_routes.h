// The account's secretary drafts on the scripted account server: DiscardAccountSecretaryDraft
// relays the discard to the device that hosts the secretary as the device call
// "secretary.draft-discard" and answers what that device answered, or FAILED_PRECONDITION when
// no device hosts it and UNAVAILABLE when it did not answer in time.
//
//   SettingsRoutes settings(server);
//   DeviceCalls calls(server, accounts);
//   SecretaryRoutes drafts(server, calls, [&] { return settings.Value("secretary.inbox_host"); });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/device_calls.h"
#include "base/duration.h"

namespace quav::server::testing {

class SecretaryRoutes {
 public:
  // host gives the id of the device hosting the secretary (empty for none); the script outlives
  // this object as the server's, and so must calls and host.
  SecretaryRoutes(AccountServer& server, DeviceCalls& calls, std::function<std::string()> host,
                  base::Duration wait = 60 * base::kSecond);
};

}  // namespace quav::server::testing
