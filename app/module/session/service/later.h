// What the session module takes of the modules a host builds after it: the secretary's face and
// the plugins' tools. Handed over once those modules are built and before the module starts; read
// without a lock from then on. Each stays none on a host that does not build its module.
#pragma once

namespace quav::port {
class PluginTools;
class SessionSecretary;
}  // namespace quav::port

namespace quav::session::service {

struct LaterFaces {
  port::SessionSecretary* Secretary = nullptr;
  port::PluginTools* PluginTools = nullptr;
};

}  // namespace quav::session::service
