// What a fork takes of its parent, made inside the creation's write and written after the new
// session was inserted.
#pragma once

#include <string>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

struct Service::ForkCopy {
  std::string title;  // the parent's title
  std::vector<model::Turn> turns;
  std::vector<model::Message> messages;
};

}  // namespace quav::session::service
