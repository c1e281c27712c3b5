#include "app/conf/module_settings.h"

#include <string>
#include <utility>

#include "app/conf/conf.h"

namespace quav::conf {

ModuleSettings::ModuleSettings(std::shared_ptr<Config> config,
                               std::shared_ptr<const settings::Module> module)
    : config_(std::move(config)), module_(std::move(module)) {
  for (const settings::Field& f : module_->Fields) {
    if (f.Restart) continue;  // read as loaded
    live_[f.Key] = config_->Live(*module_, f.Key);
    strict_[f.Key] = config_->LiveOrError(*module_, f.Key);
  }
}

settings::Value ModuleSettings::read(const Readers& readers, std::string_view key) const {
  auto it = readers.find(key);
  if (it != readers.end()) return it->second();
  const settings::Value* loaded = config_->Get(module_->Name, key);
  return loaded != nullptr ? *loaded : settings::Value{};
}

settings::Value ModuleSettings::Live(std::string_view key) { return read(live_, key); }

settings::Value ModuleSettings::LiveOrError(std::string_view key) { return read(strict_, key); }

settings::Value ModuleSettings::Checked(std::string_view key, const std::string& text) {
  const settings::Field& f = config_->Field(module_->Name + "." + std::string(key));
  settings::Value out;
  out.Field = &f;
  out.V = settings::Parse(f, text);
  settings::Validate(f, out.V, config_->Resolved());
  return out;
}

std::map<std::string, std::string> ModuleSettings::NotDefault() {
  std::map<std::string, std::string> out;
  for (const Entry& e : config_->List().Entries) {
    const settings::Value& v = e.Value;
    if (v.Field == nullptr || v.Field->Module != module_->Name) continue;
    if (v.Source == settings::Source::kDefault) continue;
    out[v.Field->Name()] = v.Text();
  }
  return out;
}

}  // namespace quav::conf
