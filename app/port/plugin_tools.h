// The tool servers of the enabled plugins, as a session's run is given them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quav::port {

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

}  // namespace quav::port
