// The account's settings on the scripted account server: each settings service (chat, devices,
// memory, voice) lists the settings a test adds to it and writes them, a set with an expected
// value applied only while the setting still holds it; a service the test marks not served
// answers its routes with a bare 404, as a deployment that does not run it.
//
//   AccountServer server;
//   SettingsRoutes settings(server);
//   settings.Add("chat", "chat.tone", "warm");
//   settings.NotServed("memory");
//   ... the host lists the account's settings, sets chat.tone ...
//   settings.Value("chat.tone") == "cool"
//
// A set whose expected value is stale is refused FAILED_PRECONDITION and changes nothing; a
// write of a setting no service lists is refused NOT_FOUND; a request without a bearer token is
// refused UNAUTHENTICATED. Every answer of a write carries the receipt of its command id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct SetAccountSettingRequest;
}  // namespace quav::api

namespace quav::server::testing {

class SettingsRoutes {
 public:
  // Scripts the four services' settings operations; the script outlives this object as the
  // server's.
  explicit SettingsRoutes(AccountServer& server);

  // A setting of the service with that value, which a reset brings back.
  void Add(const std::string& service, const std::string& name, const std::string& value);
  // The setting added under that name is a secret: its field says so.
  void Secret(const std::string& name);
  // The service answers that it does not run its settings routes.
  void NotServed(const std::string& service);
  // The service's list says it pushes its changes on its feed (absent says nothing).
  void Pushed(const std::string& service, bool pushed);

  // The setting's value now; empty when no service lists it.
  std::string Value(const std::string& name) const;
  // The sets as they came, refused ones too.
  std::vector<api::SetAccountSettingRequest> Sets() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
