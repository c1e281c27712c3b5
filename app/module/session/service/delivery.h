// The session service's message delivery: the state of carrying a message into a run that lives
// beside the runs themselves. It holds the words checks of a message, the typing marks of the
// messages a session op types, the wake of the held-message loop, and memory recall: the memory
// windows of keyed inputs with their turn keys and the injections the account link delivers for
// them.
//
// Lock order: a live run's `input` may be held while the windows' lock is taken (recall reads the
// run's last recall under its `input`, then the window); the inbox's lock is held while a delivery
// is handed to the windows. The windows' lock, `typingMu_` and `heldWakeMu_` are leaf locks: no
// lock of the service and no store transaction is taken under them, and they may be taken under
// any of the service's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/input.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/blocks.h"
#include "app/module/session/service/live_run.h"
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

// Which run typed a message on another session's behalf (a session op's typing mark).
struct Via {
  std::string Run;
  std::string Title;
};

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
    // The account memory block's limit in UTF-16 units; 0: none set.
    std::function<int64_t()> blockMax;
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

  // ---- message input ----
  // A slash command when the first word begins with the only "/" it holds; else a message.
  static harness::Input inputOf(const std::string& text);
  // The text and memory reference limits of a message.
  static void checkWords(const std::string& text, const std::vector<std::string>& memory_refs);
  // Runs send with the typing mark of the command id in place.
  void typed(const std::string& command_id, const std::optional<Via>& via,
             const std::function<void()>& send);
  void viaOn(model::Message& m, const std::string& command_id);

  // ---- held messages ----
  // Wakes the loop; a wake while one is pending is the same wake.
  void wakeHeld();
  // The loop's wake for its next round: a fresh one once the last has fired.
  std::stop_token heldWoken();

  // ---- memory recall ----
  // What recall gives: the given record and the account memory block (none when nothing went).
  struct Recall {
    std::shared_ptr<LiveRun::Given> given;
    std::optional<harness::Memory> block;
  };
  Recall recall(const base::Context& ctx, const std::shared_ptr<LiveRun>& run,
                const std::string& runtime_id, const std::string& text, bool start,
                const model::Session& s, const std::vector<std::string>& refs,
                const std::optional<harness::From>& from, base::Duration wait);
  // The window bookkeeping after an input was given (delivered) or not.
  void sent(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
            const std::string& runtime_id, const std::shared_ptr<LiveRun::Given>& given,
            bool delivered);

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
  friend class DeliveryPeer;  // tests
  const Needs needs_;
  std::mutex typingMu_;  // guards typing_
  std::map<std::string, Via> typing_;
  std::mutex heldWakeMu_;  // guards heldWake_
  std::stop_source heldWake_;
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
