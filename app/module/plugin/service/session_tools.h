// The plugins' tool servers as a session's run is given them.
#pragma once

#include <vector>

#include "app/port/plugin.h"

namespace quav::plugin::service {

class Service;

class SessionTools final : public port::PluginTools {
 public:
  // The service must outlive the face.
  explicit SessionTools(Service& svc) : svc_(svc) {}

  std::vector<port::PluginTool> Tools() override;

 private:
  Service& svc_;
};

}  // namespace quav::plugin::service
