// The voice plugin's settings as the secretary reads them: under the account settings' names,
// with money and counts whole and the idle time a duration.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quav::api {
struct PluginSetting;
}  // namespace quav::api

namespace quav::plugin::service {

class Service;

// The voice plugin's setting names and the secretary settings they give.
struct VoiceKey {
  std::string_view Plugin{};
  std::string_view Secretary{};
};
inline constexpr std::array<VoiceKey, 10> kVoiceKeys = {{
    {"voice_feishu", "voice.feishu"},
    {"voice_output", "voice.output"},
    {"voice_voice", "voice.voice"},
    {"voice_voice_en", "voice.voice_en"},
    {"voice_voice_ja", "voice.voice_ja"},
    {"voice_voice_ko", "voice.voice_ko"},
    {"voice_monthly_cap", "voice.feishu_monthly_cap"},
    {"voice_reserve", "voice.feishu_reserve"},
    {"voice_idle_off", "voice.feishu_idle_off"},
    {"voice_unread_off", "voice.feishu_unread_off"},
}};

// The Feishu plugin's voice settings that are set, not secret and not blank, under the account
// settings' names; none when the plugin is not installed. Throws when the plugin cannot be read.
std::map<std::string, std::string> FeishuVoice(Service& plugins);
// The plugin's settings as FeishuVoice gives them: numbers of money and counts whole, the idle
// time in hours as a duration rounded to the minute.
std::map<std::string, std::string> FeishuVoiceValues(
    const std::vector<std::shared_ptr<api::PluginSetting>>& settings);

}  // namespace quav::plugin::service
