// This host's settings of one module as the configuration holds them now, read by the module's
// own rules. Given by the configuration (conf::ModuleSettings), taken by the session and secretary
// modules.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quav::settings {
struct Value;
}  // namespace quav::settings

namespace quav::port {

class ModuleSettings {
 public:
  virtual ~ModuleSettings() = default;
  // <module>.<key> as the host runs with it: as the folder says it now, else the value loaded
  // when the folder cannot be read; the value loaded for a key declared to wait for a restart,
  // and the value loaded, or none, for a key the module does not declare.
  virtual settings::Value Live(std::string_view key) = 0;
  // The same, but a folder that cannot be read is refused in words for a person: for a value
  // that is never guessed.
  virtual settings::Value LiveOrError(std::string_view key) = 0;
  // The text as a value of <module>.<key> (its V), parsed and checked as this host checks the
  // field; throws the refusal.
  virtual settings::Value Checked(std::string_view key, const std::string& text) = 0;
  // The module's values that are not at their defaults, their texts by full name.
  virtual std::map<std::string, std::string> NotDefault() = 0;
};

}  // namespace quav::port
