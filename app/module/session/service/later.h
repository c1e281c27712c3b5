// What the session module takes of the modules a host builds after it: the secretary's face and
// the plugins' tools. Lent once those modules are built and before the module starts, and taken
// back as each closes. Each stays none on a host that does not build its module.
#pragma once

#include "app/port/lent.h"

namespace quav::port {
class PluginTools;
class SessionSecretary;
}  // namespace quav::port

namespace quav::session::service {

struct LaterFaces {
  port::Lent<port::SessionSecretary> Secretary;
  port::Lent<port::PluginTools> PluginTools;
};

}  // namespace quav::session::service
