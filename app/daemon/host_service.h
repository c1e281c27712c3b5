// The autostart keeper: keeps the entry that starts this device's host at log-on in line with the
// setting host.service, and reports the entry's state for the host's status. The entry itself is
// the autostart manager's; the keeper adds one application at a time, the live setting, the
// failure of the last application and whether the entry started this run.
//
// Whether this run was started by the entry comes from QUAV_STARTED_BY.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/internal/autostart/autostart.h"

namespace quav::api {
struct HostService;
}  // namespace quav::api

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::daemon {

class HostService {
 public:
  // A keeper over the manager; `mode` reads host.service as the configuration says it now, in
  // its text form. This run counts as started by the entry when the manager's environment holds
  // QUAV_STARTED_BY=service.
  HostService(autostart::Manager m, std::function<std::string()> mode);
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Applies a mode ("off", "login" or "boot") after an edit of host.service: waits for an
  // application under way, then throws the manager's failure unchanged. The failure's text is
  // kept as the problem until an application succeeds.
  void apply(std::string_view mode);
  // Once at a resident start: the configured mode applied again unless it is "off", so that the
  // entry names this executable; an entry left installed under "off" is not touched. A failure
  // is only kept as the problem.
  void reconcile() noexcept;
  // The entry's state, the live mode, this run's flag and the problem. Never waits for an
  // application under way.
  api::HostService status();

 private:
  // REQUIRES: applying_ held.
  void applyLocked(std::string_view mode);

  const autostart::Manager m_;
  const std::function<std::string()> mode_;
  const bool thisRun_;
  std::mutex applying_;  // serialises apply and reconcile; guards no field
  std::mutex mu_;        // guards problem_
  std::string problem_;  // the failure of the last application; empty after a success
};

// The keeper for this program run: a manager for this platform with the configuration's home
// folder, this executable, the process environment and the user's account name (USER when the
// account cannot be looked up). None without a configuration, a home folder or this executable's
// path.
std::shared_ptr<HostService> NewHostService(const std::shared_ptr<conf::Config>& config);

}  // namespace quav::daemon
