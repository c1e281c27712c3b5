// The secretary service: for now its receipted writes, its change mark and Reply, the write by
// which the secretary posts in a chat or group topic through the account server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/module/secretary/service/ports.h"
#include "app/module/secretary/service/receipts.h"
#include "base/clock.h"
#include "base/signal.h"
#include "server/api/model/secretary.h"

namespace quav::store {
class Store;
}

namespace quav::secretary::service {

// A reply's body, in characters after trimming.
inline constexpr size_t kMaxReplyBody = 20000;

struct Options {
  store::Store* Store = nullptr;
  base::TimeSource* Now = nullptr;  // nullptr: the system's clock
  Replies* Replies = nullptr;       // none: the host has no account service
  Places* Places = nullptr;         // none: replies go unchecked
};

class Service {
 public:
  explicit Service(Options o);

  // Posts the secretary's message in a chat of two or a group topic. The message carries the
  // command id with ".reply" so that the account server sends a repeat once; the answer is the
  // same whether it applied or replayed it.
  api::ReplyResult Reply(const api::ReplyRequest& req);

  // The change mark: moved by every receipted write that ran, so that waiters see the change.
  uint64_t ChangeMark() const;
  // Fired at the next move.
  std::shared_ptr<const base::Signal> MarkMoved() const;

  Writes& writes() { return writes_; }

 private:
  void moveMark();

  Options opt_;
  base::TimeSource* const now_;
  mutable std::mutex mark_mu_;  // a leaf lock: guards mark_ and moved_
  uint64_t mark_ = 0;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
  Writes writes_;
};

}  // namespace quav::secretary::service
