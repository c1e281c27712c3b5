/*
 * Turns the feishu plugin's voice settings into a map keyed by secretary setting names.
 * VoiceSettings passes its service to FeishuVoice, which fetches the plugin and hands its settings
 * to FeishuVoiceValues for filtering, renaming and conversion. A setting that yields no usable
 * value is left out of the map rather than stored empty.
 */
#include "app/module/plugin/service/voice.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/module/plugin/service/service.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {
namespace {

// The voice plugin's setting names and the secretary settings they give.
struct VoiceKey {
  std::string_view Plugin{};
  std::string_view Secretary{};
};
constexpr std::array<VoiceKey, 10> kVoiceKeys = {{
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

// A whole number as the account takes it; a negative or unreadable value is sent as typed.
std::string Whole(const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // Trailing text fails the parse, and the negated comparison also catches NaN. The upper bound
  // keeps the rounding within int64_t. "12.5" becomes "13", while "12 min" comes back unchanged.
  if (end == v.c_str() || *end != '\0' || !(d >= 0) || d > 9e15) return v;
  return std::to_string(static_cast<int64_t>(std::llround(d)));
}

}  // namespace

std::map<std::string, std::string> FeishuVoice(Service& plugins) {
  api::GetPluginRequest req;
  req.Name = "feishu";
  api::PluginResult got;
  try {
    got = plugins.GetPlugin(req);
  } catch (const fail::Error& e) {
    // A plugin that isn't there counts as having no voice settings; any other failure reaches the
    // caller.
    if (e.Code() == api::Code::NOT_FOUND) return {};
    throw;
  }
  if (!got.Plugin) return {};
  return FeishuVoiceValues(got.Plugin->GetSettings());
}

std::map<std::string, std::string> FeishuVoiceValues(
    const std::vector<std::shared_ptr<api::PluginSetting>>& settings) {
  std::map<std::string, std::string> out;
  for (const std::shared_ptr<api::PluginSetting>& s : settings) {
    // Secret settings are never copied into the result, even when their name is in the table.
    if (!s || !s->Set || s->Secret) continue;
    const std::string v(base::TrimUnicodeSpace(s->Value));
    if (v.empty()) continue;
    for (const VoiceKey& k : kVoiceKeys) {
      if (k.Plugin != s->Name) continue;
      const std::string name(k.Secretary);
      if (k.Plugin == "voice_monthly_cap" || k.Plugin == "voice_reserve" ||
          k.Plugin == "voice_unread_off") {
        out[name] = Whole(v);
      } else if (k.Plugin == "voice_idle_off") {
        char* end = nullptr;
        const double hours = std::strtod(v.c_str(), &end);
        // Unlike Whole, a bad number here drops the setting instead of passing the text through.
        if (end == v.c_str() || *end != '\0' || !(hours >= 0) || hours > 1e6) continue;
        // The value is in hours and is rounded to whole minutes: "1.5" gives 90 minutes, and
        // "0.001" gives zero.
        out[name] = base::FormatDuration(base::kMinute * std::llround(hours * 60));
      } else {
        out[name] = v;
      }
    }
  }
  return out;
}

std::map<std::string, std::string> Voice::VoiceSettings() { return FeishuVoice(svc_); }

}  // namespace quav::plugin::service
