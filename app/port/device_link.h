// The device link to the account server as a module that serves its feed follows it.
#pragma once

namespace quav::port {

class LinkFeed;

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Hands the device link the feed to report to; none stops the reports, and returns once the
  // link no longer uses the feed it had.
  virtual void FollowLink(LinkFeed* feed) = 0;
  // The account server said it revoked this very device.
  virtual void RevokedHere() = 0;
};

}  // namespace quav::port
