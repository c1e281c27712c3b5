// The faces the link module gives (app/module/link). SignedIn (service::Faces) is taken by the
// records, agent, memory, session, secretary and plugin modules and by the preamble of the host's
// sessions; HostLink (service::Faces) by the host module; Deliveries (service::Service) by the
// agent and session modules; DeviceLink (service::DeviceLink) by the records module, which serves
// its feed; ObjectEvents (service::ObjectEvents) by the secretary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/waits.h"

namespace quav::api {
struct DeviceCheck;
struct ListObjectEventsRequest;
struct ListObjectEventsResult;
struct ReportUpdateRequest;
}  // namespace quav::api

namespace quav::port {

struct Login;

// The signed-in person's username and pronoun number (0 none); empty when no one is signed in.
struct SignedInPerson {
  std::string Username{};
  int Pronouns = 0;
};

// The account this device is signed in to, and the device link it holds to it. A change of the
// account, sign-in or sign-out alike, is told once: LoginChanged.
class SignedIn {
 public:
  virtual ~SignedIn() = default;
  // The login in force, with the upload epoch and whether the link is cut off; throws while
  // signed out, expired or rejected.
  virtual Login CurrentLogin() = 0;
  // The login in force as CurrentLogin gives it; none while signed out, expired or rejected,
  // without a thrown refusal (a pass that only asks whether anyone is signed in). A failure to
  // read it is thrown.
  virtual std::optional<Login> LoginInForce() = 0;
  // The id of the account whose login this device holds; empty when signed out, when the login
  // was refused or has expired, or when it cannot be read.
  virtual std::string SignedInAccount() = 0;
  // The account's id and user name as the account status names them: both empty unless the
  // status says signed in and names both.
  virtual std::pair<std::string, std::string> Signed() = 0;
  // The signed-in person; empty when signed out.
  virtual SignedInPerson Person() = 0;
  // Closed at the next change of the login.
  virtual std::shared_ptr<const base::Signal> LoginChanged() = 0;
  // Closed at the next transition of the device link into CONNECTED.
  virtual std::shared_ptr<const base::Signal> LinkConnected() = 0;
  // Closed at the next change of the device link's state.
  virtual std::shared_ptr<const base::Signal> LinkChanged() = 0;
};

// The link as the host reads it: the signed-in account the host's event stream names first, the
// changes of the login and of the device link that it streams, the startup checks' and the
// update's reports, and the release serials the account server announces. Given by the link
// module (service::Faces), taken by the host module. Its notifications: LoginChanged (a sign-in or
// sign-out, after which a failed report of the checks is sent again), LinkChanged and
// ReleaseChanged.
class HostLink {
 public:
  virtual ~HostLink() = default;

  // -- the signed-in account --
  // The account's id and user name as the account status names them: both empty unless the
  // status says signed in and names both.
  virtual std::pair<std::string, std::string> Signed() = 0;
  // Closed at the next change of the login; none when no login is ever told.
  virtual std::shared_ptr<const base::Signal> LoginChanged() = 0;
  // Closed at the next change of the device link's state; none when none is ever told.
  virtual std::shared_ptr<const base::Signal> LinkChanged() = 0;

  // -- the reports, and the releases announced --
  // Throws when the report does not reach the account server.
  virtual void ReportDeviceChecks(const base::Context& ctx,
                                  const std::vector<std::shared_ptr<api::DeviceCheck>>& checks) = 0;
  // Fires when another release serial is announced; a fresh one is taken after each firing.
  virtual std::shared_ptr<const base::Signal> ReleaseChanged() = 0;
  // The newest release serial announced; 0 before any.
  virtual int64_t ReleaseSerial() = 0;
  // Throws when the report does not reach the account server.
  virtual void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) = 0;
};

// The account link's deliveries of the server's messages by kind.
class Deliveries {
 public:
  virtual ~Deliveries() = default;
  // The handler gets each delivery's key and body; it throws to refuse one.
  using Handler = std::function<void(std::string_view key, std::string_view body)>;
  // Registers the one handler of the kind; a later registration replaces it.
  virtual void Subscribe(const std::string& kind, Handler handler) = 0;
};

class LinkFeed;

// The device link to the account server as a module that serves its feed follows it.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Hands the device link the feed to report to; none stops the reports, and returns once the
  // link no longer uses the feed it had.
  virtual void FollowLink(LinkFeed* feed) = 0;
  // The account server said it revoked this very device.
  virtual void RevokedHere() = 0;
};

// ---- the secretary's: the events of an outside object that reached the account's inbox, as the
// account server keeps them and the account link asks them ----

class ObjectEvents {
 public:
  virtual ~ObjectEvents() = default;
  // One page; refusals are typed (NOT_FOUND: an object the account was never told of).
  virtual api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) = 0;
};

}  // namespace quav::port
