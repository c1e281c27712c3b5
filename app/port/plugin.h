// The faces the plugin module gives (app/module/plugin). PluginEvents (service::HostFaces) is
// taken by the host's event stream; PluginTools (service::SessionTools) by a session's run, as it
// is given the tool servers of the enabled plugins; PluginVoice (service::Voice) by the
// secretary, which carries the voice of the plugin beside it to the account.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/port/waits.h"

namespace quav::port {

// ---- the host's: a change mark of the plugins and the signal of its next move ----

class PluginEvents {
 public:
  virtual ~PluginEvents() = default;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual int64_t Mark() = 0;
};

// ---- the session module's: the tool servers of the enabled plugins ----

// One tool server of an enabled plugin.
struct PluginTool {
  std::string Plugin{};
  std::string Name{};
  std::vector<std::string> Command{};
  std::map<std::string, std::string> BypassEnv{};
  std::string Instructions{};
};

class PluginTools {
 public:
  virtual ~PluginTools() = default;
  // The tools of the enabled plugins, in the plugins' order; none while the plugins are not
  // known.
  virtual std::vector<PluginTool> Tools() = 0;
};

// ---- the secretary's: the voice a plugin beside it speaks with ----

class PluginVoice {
 public:
  virtual ~PluginVoice() = default;
  // The plugin's voice settings by account setting name; none when the plugin is not installed.
  // Throws when they cannot be read.
  virtual std::map<std::string, std::string> VoiceSettings() = 0;
};

}  // namespace quav::port
