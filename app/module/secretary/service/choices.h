// The secretary's effective choices: the account's values of the secretary settings over this
// host's, the model and the mode checked, and the harness chosen and checked against what its
// adapter takes, or why none can run it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/secretary/service/service.h"
#include "app/port/session.h"
#include "server/pkg/settings/settings.h"

namespace quav::port {
class ModuleSettings;
}  // namespace quav::port

namespace quav::secretary::service {

// What the choices read of this host's configuration and harnesses.
class ChoiceSources {
 public:
  virtual ~ChoiceSources() = default;
  // This host's value of secretary.<key> now; throws when it cannot be read (the mode's does:
  // a mode is never guessed).
  virtual settings::SettingValue Own(std::string_view key) = 0;
  // The text as a value of secretary.<key>, parsed and checked as this host checks the field;
  // throws the refusal.
  virtual settings::SettingValue Checked(std::string_view key, const std::string& text) = 0;
  // The configured harnesses; none when this host has no harness table. Throws when they
  // cannot be listed.
  virtual std::optional<std::vector<port::HarnessOffer>> Harnesses() = 0;
};

// The choices over the account's own values.
service::Choices ChoicesOf(ChoiceSources& src, const Values& account);
// The same, read of this host's settings of the secretary and of its harnesses (none: this host
// has no harness table).
service::Choices ChoicesOf(port::ModuleSettings& settings, port::HarnessOffers* harnesses,
                           const Values& account);

}  // namespace quav::secretary::service
