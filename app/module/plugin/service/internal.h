// What the plugin service's files share: the runner of one supervised plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/module/plugin/service/service.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

class Service::Runner {
 public:
  Runner(std::string n, std::vector<std::string> g,
         const std::function<bool(std::string_view)>& own)
      : name(std::move(n)), granted(g.begin(), g.end()) {
    for (const std::string& op : granted) {
      if (!Banned(op, own)) allowed.insert(op);
    }
  }

  const std::string name;
  const std::set<std::string> granted;         // as the row had them when the runner was made
  std::set<std::string, std::less<>> allowed;  // of those, the ones no plugin is refused
  std::stop_source stopped;
  base::Signal gone;  // the supervisor has returned
  std::thread task;

  struct View {
    api::PluginState state;
    std::string reason;
    int64_t pid;
    int32_t restarts;
  };
  View get() {
    std::lock_guard lock(mu);
    return {state, reason, pid, static_cast<int32_t>(failures.size())};
  }

  std::mutex mu;  // guards the four below
  api::PluginState state = api::PluginState::STARTING;
  std::string reason;
  int64_t pid = 0;
  std::vector<base::Instant> failures;  // within the failure window, oldest first
};

}  // namespace quav::plugin::service
