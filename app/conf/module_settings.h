// One module's settings of this host as the host runs with them, for the module's rules: a key
// declared to wait for a restart as resolved at load, every other key as the folder says it now.
// The declaration alone decides which, so what the listing shows of a key is what the module
// reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/port/module_settings.h"
#include "server/pkg/settings/settings.h"

namespace quav::conf {

class Config;

class ModuleSettings : public port::ModuleSettings {
 public:
  // A live reader of each of the module's fields that does not wait for a restart, both ways;
  // the configuration must have resolved the module at load.
  ModuleSettings(std::shared_ptr<Config> config, std::shared_ptr<const settings::Module> module);

  settings::Value Live(std::string_view key) override;
  settings::Value LiveOrError(std::string_view key) override;
  settings::Value Checked(std::string_view key, const std::string& text) override;
  std::map<std::string, std::string> NotDefault() override;

 private:
  using Readers = std::map<std::string, std::function<settings::Value()>, std::less<>>;
  settings::Value read(const Readers& readers, std::string_view key) const;

  std::shared_ptr<Config> config_;
  std::shared_ptr<const settings::Module> module_;
  Readers live_, strict_;
};

}  // namespace quav::conf
