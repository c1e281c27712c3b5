// Sessions named after their harness's title: after a turn, the title the harness gives its
// conversation (or the one it said) becomes the session's while the title is still the host's,
// read on a task of its own, one read at a time per session. The service owns one; it reaches
// the service through its core (core.h) and the title's write through Naming::Needs.
//
// Lock order: `mu_` is a leaf, held only while the reads under way are looked at or changed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/module/session/service/core.h"

namespace quav::session::service {

class Naming : private Part {
 public:
  struct Needs {
    // Whether the service has stopped: no read starts then.
    std::function<bool()> Stopped;
    // Writes the title (session id, title) as the host's own naming of the session, under the
    // command of that title; throws as an update refuses it.
    std::function<void(const std::string&, const std::string&)> WriteTitle;
  };

  Naming(Core& core, Needs needs);
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

  // Names the session after a turn from the harness's title on a task of its own, one read at
  // a time per session; nameFromHarness is that read (`said`: the title the harness gave).
  void nameAfterTurn(const std::string& session_id, const std::string& said);
  void nameFromHarness(const std::string& session_id, const std::string& said);

 private:
  struct NameRead {
    bool again = false;
    std::string said;
  };

  const Needs needs_;
  std::mutex mu_;  // guards naming_ and each NameRead in it
  std::map<std::string, NameRead> naming_;
};

}  // namespace quav::session::service
