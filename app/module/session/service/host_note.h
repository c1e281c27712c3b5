// A note the host writes into a session's conversation as a message of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::session::service {

struct HostNote {
  std::string ext, id, turn, tid, kind, ref, text;
  std::map<std::string, std::string> args;
  std::vector<model::Action> actions;
};

}  // namespace quav::session::service
