// The memory intake as the upload tells it which ended turns the account server now holds.
#pragma once

#include <string>
#include <vector>

namespace quav::api {
struct Turn;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::port {

class TurnIntake {
 public:
  virtual ~TurnIntake() = default;
  // The turns an upload under the account landed (none after an attempt that landed nothing, or
  // with no account when none ran); failures are the intake's to log.
  virtual void TurnsLanded(const base::Context& ctx, const std::string& account,
                           const std::vector<api::Turn>& turns) = 0;
};

}  // namespace quav::port
