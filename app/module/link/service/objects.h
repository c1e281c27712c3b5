// The account server's events of outside objects, asked as the login in force.
#pragma once

#include "app/port/link.h"

namespace quav::port {
class SignedIn;
class Server;
}  // namespace quav::port

namespace quav::link::service {

class ObjectEvents final : public port::ObjectEvents {
 public:
  // Both outlive it.
  ObjectEvents(port::Server& server, port::SignedIn& login) : server_(server), login_(login) {}
  // Refused as the login is while signed out; the server's refusals typed, so that an object the
  // account was never told of is NOT_FOUND.
  api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) override;

 private:
  port::Server& server_;
  port::SignedIn& login_;
};

}  // namespace quav::link::service
