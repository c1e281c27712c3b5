// What the plugin service's files share: the runner of one supervised plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/plugin/service/service.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

// The catalogue's index.json: the offers in the order they are shown.
struct OfferedPackage {
  std::string System;
  std::string Arch;
  std::string File;
  std::string Sha256;
  int64_t Size = 0;
};
struct Offer {
  std::shared_ptr<api::PluginManifest> Manifest;  // none when the offer has none
  std::vector<OfferedPackage> Packages;
};
struct Index {
  std::vector<Offer> Plugins;
};
// Reads the first JSON value of the text as an index, unknown keys passed over; throws for a
// text that is none.
Index ParseIndex(std::string_view text);

// The symbolic links a copy left out, as a person reads them: a few named, then how many more
// ("a, b/c, ... and 3 more").
std::string NamedLinks(const std::vector<std::string>& links);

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
  base::Signal gone;                           // the supervisor has returned
  std::jthread task;                           // the supervisor's; its stop stops the plugin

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
