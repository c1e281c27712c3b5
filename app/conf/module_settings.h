// One module's settings of this host, read live from the configuration for the module's rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/module_settings.h"
#include "server/pkg/settings/settings.h"

namespace quav::conf {

class Config;

class ModuleSettings : public port::ModuleSettings {
 public:
  // A live reader of each of the module's fields, both ways; the configuration must have
  // resolved the module at load.
  ModuleSettings(std::shared_ptr<Config> config, std::shared_ptr<const settings::Module> module);
  // The same for the keys given alone, the only ones the configuration tells as read live (a
  // change of another applies at the host's next start); the others read as loaded.
  ModuleSettings(std::shared_ptr<Config> config, std::shared_ptr<const settings::Module> module,
                 const std::vector<std::string>& live);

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
