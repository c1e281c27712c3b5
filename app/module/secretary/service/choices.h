// The secretary's effective choices: the account's values of the secretary settings over this
// host's, the model and the mode checked, and the harness chosen and checked against what its
// adapter takes, or why none can run it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/secretary/service/service.h"
#include "server/pkg/settings/settings.h"

namespace quav::secretary::service {

// A configured harness as the choice sees it, with what its adapter takes.
struct HarnessOption {
  std::string Name;
  std::string Adapter;
  bool Available = false;
  std::string Reason;                 // why not, when not Available
  std::vector<std::string> Profiles;  // the profiles this device keeps for it
  bool Adapted = false;               // this host has its adapter; the fields below are its
  bool Model = false;                 // a model may be named
  std::vector<std::string> Efforts;   // another effort is refused
  std::vector<std::string> Modes;     // the modes it runs in; empty: any
  bool ModeKept = false;
};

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
  virtual std::optional<std::vector<HarnessOption>> Harnesses() = 0;
};

// The choices over the account's own values.
service::Choices ChoicesOf(ChoiceSources& src, const Values& account);

}  // namespace quav::secretary::service
