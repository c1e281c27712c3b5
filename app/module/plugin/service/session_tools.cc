/*
 * Forwards each request for plugin tools to the service it refers to.
 */
#include "app/module/plugin/service/session_tools.h"

#include "app/module/plugin/service/service.h"

namespace quav::plugin::service {

std::vector<port::PluginTool> SessionTools::Tools() { return svc_.Tools(); }

}  // namespace quav::plugin::service
