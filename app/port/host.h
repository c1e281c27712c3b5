// The faces the host gives. ProfileTableWrites (app/module/host, service::ProfileTable) is taken
// by the session module's profile import; Presence (the host's clients, daemon::Clients) by the
// secretary, for its batch turns, rotation and voice.
#pragma once

#include <memory>
#include <string>

#include "base/time.h"

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::port {

// ---- the session module's: where the sessions' profile table (session.profiles) is written ----

// Through the host's settings, so that a write is checked, receipted and applied as an edit of
// any other setting is.
class ProfileTableWrites {
 public:
  virtual ~ProfileTableWrites() = default;
  // Writes a new JSON text of session.profiles, once per command id, at the configuration
  // revision it was read at (empty: any); throws the settings write's typed errors
  // (VERSION_CONFLICT when the configuration moved on), or a plain error while the host's
  // settings are not there to take it.
  virtual void SetProfileTable(const std::string& command_id, const std::string& text,
                               const std::string& revision) = 0;
};

// ---- the secretary's: the person's presence at this host, as its clients tell it ----

// Whether any client holds the host now, when the last one left as a wall time, and a signal of
// the next change.
struct PresenceNow {
  bool Present = false;
  base::Time Left{};
  std::shared_ptr<const base::Signal> Changed;
};

class Presence {
 public:
  virtual ~Presence() = default;
  virtual PresenceNow PresentNow() = 0;
};

}  // namespace quav::port
