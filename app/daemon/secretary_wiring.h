// The secretary's effective choices as the host makes them: the account's values of the
// secretary settings over this host's, the model and the mode checked, and the harness chosen
// and checked against its adapter, or why none can run it.
#pragma once

#include <memory>
#include <vector>

#include "app/module/secretary/service/service.h"

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::session::harness {
class Adapters;
class Table;
}  // namespace quav::session::harness

namespace quav::api {
struct PluginSetting;
}  // namespace quav::api

namespace quav::plugin {
struct Module;
}  // namespace quav::plugin

namespace quav::daemon {

// The Feishu plugin's voice settings that are set, not secret and not blank, under the account
// settings' names; none when the plugin is not installed. Throws while the plugin module is not
// built yet.
secretary::service::Values FeishuVoice(quav::plugin::Module* plugin);
// The plugin's settings as FeishuVoice gives them: numbers of money and counts whole, the idle
// time in hours as a duration rounded to the minute.
secretary::service::Values FeishuVoiceValues(
    const std::vector<std::shared_ptr<api::PluginSetting>>& settings);

secretary::service::Choices SecretaryChoicesFor(const std::shared_ptr<conf::Config>& config,
                                                session::harness::Table* table,
                                                const session::harness::Adapters* adapters,
                                                const secretary::service::Values& account);

}  // namespace quav::daemon
