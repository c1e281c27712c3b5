// The plugins' tool servers as a session's run is given them, the service found at each call: a
// host builds the sessions before the plugins.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/port/plugin.h"

namespace quav::plugin::service {

class Service;

class SessionTools final : public port::PluginTools {
 public:
  // The service as it stands at each call, null before it exists: no tools then.
  explicit SessionTools(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

  std::vector<port::PluginTool> Tools() override;

 private:
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::plugin::service
