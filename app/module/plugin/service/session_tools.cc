#include "app/module/plugin/service/session_tools.h"

#include "app/module/plugin/service/service.h"

namespace quav::plugin::service {

std::vector<port::PluginTool> SessionTools::Tools() {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return {};
  return svc->Tools();
}

}  // namespace quav::plugin::service
