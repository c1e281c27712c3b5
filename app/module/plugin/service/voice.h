// The voice plugin's settings as the secretary reads them: under the account settings' names,
// with money and counts whole and the idle time a duration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/plugin.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

class Service;

// The Feishu plugin's voice settings that are set, not secret and not blank, under the account
// settings' names; none when the plugin is not installed. Throws when the plugin cannot be read.
std::map<std::string, std::string> FeishuVoice(Service& plugins);
// The plugin's settings as FeishuVoice gives them: numbers of money and counts whole, the idle
// time in hours as a duration rounded to the minute.
std::map<std::string, std::string> FeishuVoiceValues(
    const std::vector<std::shared_ptr<api::PluginSetting>>& settings);

// The voice as the secretary reads it.
class Voice final : public port::PluginVoice {
 public:
  // The service must outlive the face.
  explicit Voice(Service& svc) : svc_(svc) {}

  std::map<std::string, std::string> VoiceSettings() override;

 private:
  Service& svc_;
};

}  // namespace quav::plugin::service
