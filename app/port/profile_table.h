// Where the sessions' profile table (session.profiles) is written: through the host's settings,
// so that a write is checked, receipted and applied as an edit of any other setting is.
#pragma once

#include <string>

namespace quav::port {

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

}  // namespace quav::port
