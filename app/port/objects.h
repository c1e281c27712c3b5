// The events of an outside object that reached the account's inbox, as the account server keeps
// them and the account link asks them.
#pragma once

namespace quav::api {
struct ListObjectEventsRequest;
struct ListObjectEventsResult;
}  // namespace quav::api

namespace quav::port {

class ObjectEvents {
 public:
  virtual ~ObjectEvents() = default;
  // One page; refusals are typed (NOT_FOUND: an object the account was never told of).
  virtual api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) = 0;
};

}  // namespace quav::port
