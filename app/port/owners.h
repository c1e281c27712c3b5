// The owner stores on this device as the modules that read them see them.
#pragma once

#include <string>

namespace quav::port {

class CurrentOwner {
 public:
  virtual ~CurrentOwner() = default;
  // The owner the host runs: "local" or an account owner id.
  virtual std::string Current() = 0;
};

}  // namespace quav::port
