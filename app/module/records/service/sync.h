// The feed syncer's state (sync.cc) and the sync status and sync now built on it (status.cc).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/signal.h"

namespace quav::records::service {

class Service;

// The syncer of one records service.
class Syncer {
 public:
  Syncer(Service& svc, bool on);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

 private:
  friend class Service;
  Service& svc_;
  std::mutex mu_;  // guards everything below
  const bool on_;
  int64_t gen_ = 0;
};

}  // namespace quav::records::service
