// The voice a plugin beside the secretary speaks with, as the secretary carries it to the account.
#pragma once

#include <map>
#include <string>

namespace quav::port {

class PluginVoice {
 public:
  virtual ~PluginVoice() = default;
  // The plugin's voice settings by account setting name; none when the plugin is not installed.
  // Throws when they cannot be read.
  virtual std::map<std::string, std::string> VoiceSettings() = 0;
};

}  // namespace quav::port
