// What a fork takes of its parent, made inside the creation's write and written after the new
// session was inserted.
#pragma once

#include <string>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/workspace.h"

namespace quav::session::service {

struct Workspace::ForkCopy {
  // The fork's first run: ended, generation 1, never a process; the copy belongs to it.
  model::Runtime runtime;
  std::vector<model::Turn> turns;        // new ids, numbered with the messages from 1
  std::vector<model::Message> messages;  // new ids, in the same numbering
  std::string parent;                    // the parent's id
  std::string conversation;              // the parent's harness conversation, to branch
  std::string through;                   // the native id of the last copied turn
  std::string title;                     // the parent's title
};

}  // namespace quav::session::service
