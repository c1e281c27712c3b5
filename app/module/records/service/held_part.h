// The held answers of the records service: the five sets of the server's answers the copy does
// not carry (the mechanism is held.h), and the rule that says when a held one may be served: while
// the feed its ender names is live (the device link's connection for "link", else that source's
// worker for the login), or else while less than its bound has passed since its read began. Frames
// (copy_part.h), writes (hooks_part.h), login changes and the link (login_part.h) drop or patch
// the sets; the records views read them through hold (held.h) with this part as the Freshness.
//
// Locks: each set's own (held.h), none of the part's; holds asks the syncer and the link through
// Needs with no set's lock held.
#pragma once

#include <string_view>

#include "app/module/records/service/held.h"
#include "base/clock.h"
#include "base/time.h"

namespace quav::port {
struct Login;
}  // namespace quav::port

namespace quav::records::service {

class HeldAnswers : public Freshness {
 public:
  // What the held answers take of the rest of the service (the Service implements it).
  class Needs {
   public:
    // Whether the source's worker serves that server and token and is live (sync_part.h).
    virtual bool sourceLive(std::string_view server, std::string_view token,
                            std::string_view source) = 0;
    // Whether the device link is connected (login_part.h).
    virtual bool linkUp() = 0;

   protected:
    ~Needs() = default;
  };

  HeldAnswers(Needs& needs, base::TimeSource& clock);
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  bool holds(const heldAnswer& a, const port::Login& login) override;
  // The steady reading of the service's clock, that held answers are timed on.
  base::Instant steadyNow() override;

  // The five sets: the inbox counts ("summary"); the organisations ("orgs") and each one's
  // presence ("presence " and its slug); the members' presence merged over the organisations
  // ("presence", keeping its last answer); the settings listings by source; the account's
  // secretary, named by the marks it was read at.
  answers& unread() { return unread_; }
  answers& orgs() { return orgs_; }
  answers& presence() { return pres_; }
  answers& account() { return account_; }
  answers& accountSecretary() { return account_sec_; }

 private:
  Needs& needs_;
  base::TimeSource& clock_;
  answers unread_;
  answers orgs_;
  answers pres_{answers::KeepLast};
  answers account_;
  answers account_sec_;
};

}  // namespace quav::records::service
