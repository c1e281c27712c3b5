// The plugin service as the host's event stream reads it.
#pragma once

#include <cstdint>
#include <memory>

#include "app/port/plugin.h"

namespace quav::plugin::service {

class Service;

class HostFaces final : public port::PluginEvents {
 public:
  // The service outlives it.
  explicit HostFaces(Service& service) : service_(service) {}

  std::shared_ptr<const base::Signal> Changed() override;
  int64_t Mark() override;

 private:
  Service& service_;
};

}  // namespace quav::plugin::service
