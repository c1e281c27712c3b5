// The session service's message delivery: the state of carrying a message into a run that lives
// beside the runs themselves. It holds the memory windows of keyed inputs with their turn keys and
// the injections the account link delivers for them.
//
// Lock order: a live run's `input` may be held while the windows' lock is taken; the inbox's lock
// is held while a delivery is handed to the windows. The windows' lock is a leaf: no lock of the
// service and no store transaction is taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/service/blocks.h"
#include "app/module/session/service/ports.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::session::service {

class Delivery {
 public:
  // What delivery takes from the rest of the service. The pointers outlive the Delivery.
  struct Needs {
    store::Store* store = nullptr;
    // The account memory source; none: no prompt is submitted.
    MemorySource* memory = nullptr;
    // The service's scope, the tasks it owns (ended with it) and its log.
    const base::Context* ctx = nullptr;
    base::Tasks* tasks = nullptr;
    const base::log::Logger* log = nullptr;
    // The service's clock.
    std::function<base::Time()> now;
    // Wakes the upload loop once a prompt was submitted.
    std::function<void()> wakeUpload;
  };
  explicit Delivery(Needs needs) : needs_(std::move(needs)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The memory windows of the service's keyed inputs, by (session, runtime, turn key).
  class Windows {
   public:
    struct Window {
      std::set<std::string> seen;
      std::optional<Injection> got;
      bool arrived = false;  // an injection was taken in since the last hold looked
    };
    using Key = std::tuple<std::string, std::string, std::string>;
    explicit Windows(Delivery* d) : d_(d) {}
    std::shared_ptr<Window> open(const Key& key);
    // Waits up to `wait` for the injection (and, without a limit of its own, for the chosen
    // memories); submits the prompt on a task the service owns.
    std::pair<std::vector<ChosenMemory>, std::optional<Injection>> hold(
        const base::Context& ctx, const Key& key, const std::shared_ptr<Window>& w,
        PromptInfo prompt, base::Duration wait);
    void deliver(const Key& key, Injection in);
    std::optional<Injection> late(const Key& key);
    void forget(const Key& key, const std::shared_ptr<Window>& w = nullptr);
    void close(const std::string& runtime_id);
    size_t size();

   private:
    Delivery* const d_;
    std::mutex mu_;                   // guards m_, every window's fields and every hold's results
    std::condition_variable_any cv_;  // a window's arrival or a hold's result
    std::map<Key, std::shared_ptr<Window>> m_;
  };
  Windows& windows() { return win_; }

  // A new turn key: "t" and the clock's nanoseconds, above every key given before.
  std::string turnKey();

  // A delivery of "memory.injection": key "<session>/<runtime>/<turn>" and its JSON body, held
  // by the turn's window; throws a plain error for a key or body that is not one.
  void ReceiveInjection(std::string_view key, std::string_view body);
  // Takes the account link's deliveries of "memory.injection" until Unsubscribe.
  void Subscribe(Deliveries& from);
  // No delivery is handed over from now on; returns once none is being handed over.
  void Unsubscribe();

 private:
  const Needs needs_;
  std::atomic<int64_t> lastKey_{0};
  Windows win_{this};
  // What the delivery subscription reaches: this delivery until it unsubscribes, then nothing,
  // since the subscription itself outlives it.
  struct Inbox {
    std::mutex mu;  // guards to; held while a delivery is handed over
    Delivery* to = nullptr;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace quav::session::service
