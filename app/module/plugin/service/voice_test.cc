/*
 * Runs a list of plugin settings through FeishuVoiceValues and compares the whole map, so a
 * setting wrongly kept fails the test as surely as one wrongly dropped or renamed.
 */
#include "app/module/plugin/service/voice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "server/api/model/plugin.h"

namespace quav::plugin::service {
namespace {

TEST(FeishuVoiceTest, ThePluginsSetValuesUnderTheAccountsNames) {
  const auto setting = [](std::string name, std::string value, bool set = true,
                          bool secret = false) {
    auto s = std::make_shared<api::PluginSetting>();
    s->Name = std::move(name);
    s->Value = std::move(value);
    s->Set = set;
    s->Secret = secret;
    return s;
  };
  // Beside the plain values come the cases that must vanish: a blank value, one not set, one
  // marked secret and a name outside the voice settings.
  const std::map<std::string, std::string> got = FeishuVoiceValues({
      setting("voice_feishu", " true "),
      setting("voice_output", "voice_only"),
      setting("voice_voice", "", true),
      setting("voice_voice_en", "Ava", false),
      setting("voice_voice_ja", "Sakura", true, true),
      setting("voice_monthly_cap", "12.6"),
      setting("voice_reserve", "-3"),
      setting("voice_unread_off", "many"),
      setting("voice_idle_off", "1.51"),
      setting("app_secret", "s3cret"),
  });
  // 12.6 rounds to 13, while "many" is no number and passes as written. 1.51 hours are 90.6
  // minutes, rounded to 91, hence 1h31m0s.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"voice.feishu", "true"},
                     {"voice.output", "voice_only"},
                     {"voice.feishu_monthly_cap", "13"},
                     {"voice.feishu_reserve", "-3"},
                     {"voice.feishu_unread_off", "many"},
                     {"voice.feishu_idle_off", "1h31m0s"},
                 }));
  // A negative idle time is dropped rather than shown.
  EXPECT_TRUE(FeishuVoiceValues({setting("voice_idle_off", "-1")}).empty());
}

}  // namespace
}  // namespace quav::plugin::service
