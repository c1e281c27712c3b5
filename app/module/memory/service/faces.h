// The memory as the session service sees it: the intake told of the turns an upload landed.
#pragma once

#include <string>
#include <vector>

#include "app/port/memory.h"

namespace quav::memory::service {

class Service;

class SessionFaces final : public port::TurnIntake {
 public:
  // The service outlives it.
  explicit SessionFaces(Service& service) : service_(service) {}

  void TurnsLanded(const base::Context& ctx, const std::string& account,
                   const std::vector<api::Turn>& turns) override;

 private:
  Service& service_;
};

}  // namespace quav::memory::service
