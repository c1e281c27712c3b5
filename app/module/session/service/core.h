// What every part of the session service reaches of the service itself: the things the service
// shares with its parts (its store, settings, log, scope, clock, tasks, receipts and ids), and
// the steps of its run engine that more than one part takes (the session's row and current
// runtime, the per-session lock, the change notice, new ids, a run's lookup, the input fence,
// ...). `Service` implements it and hands each part a reference at its construction, which the
// part keeps through its `Part` base; a part reaches a sibling part through a pointer in its own
// `Needs`, and keeps there what only it takes of the service.
//
// Lock order: the calls take the service's locks in the order service.h gives (notify also the
// holders' and the statuses' locks, briefly); a part makes them with no lock of its own held, but
// where its header says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::api {
struct SessionSummary;
}  // namespace quav::api

namespace quav::base {
class Tasks;
class TimeSource;
}  // namespace quav::base

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::receipt {
class Commands;
}  // namespace quav::session::receipt

namespace quav::session::service {

struct LiveRun;
struct Options;

class Core {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- what the service shares; each lives as long as the service ----
  virtual store::Store& store() = 0;
  // Read as they stand: the service settles their defaults once its parts are built.
  virtual const Options& options() = 0;
  virtual const base::log::Logger& log() = 0;
  // The service's context: it ends as the service stops.
  virtual const base::Context& scope() = 0;
  virtual base::TimeSource& clock() = 0;
  // The tasks the service owns, ended with it.
  virtual base::Tasks& tasks() = 0;
  // The receipts of the service's writes.
  virtual receipt::Commands& receipts() = 0;
  // This device's id as the records and the account server carry it.
  virtual const std::string& deviceID() = 0;
  // This service's life; set once the service is built, before the first call.
  virtual const std::string& StartID() const = 0;
  // Taken by opening, shutting down, restarting and the linger's stop, after the per-session
  // lock.
  virtual std::mutex& opening() = 0;

  // ---- the sessions ----
  // The service's time now, and a new id with the prefix.
  virtual base::Time now() = 0;
  virtual std::string newID(const std::string& prefix) = 0;
  // Inside a transaction: the session's row (refused as the API refuses an unknown session), its
  // current runtime, and its summary as the API packs it.
  virtual model::Session load(store::Tx& tx, const std::string& id) = 0;
  virtual std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) = 0;
  virtual api::SessionSummary summary(store::Tx& tx, const model::Session& s) = 0;
  // The per-session lock, taken; the release it gives lets it go.
  virtual std::function<void()> lockSession(const std::string& session_id) = 0;
  // Tells the session's watchers that its conversation changed (its status with it).
  virtual void notify(const std::string& session_id) = 0;
  // Tells the watchers of the session's history, and the live upload, that only its messages'
  // texts changed: no status moved, so the status listeners are not woken.
  virtual void notifyText(const std::string& session_id) = 0;
  // What was written goes out with the next upload.
  virtual void wakeUpload() = 0;
  // Holds the agent module's Agent references; the release it gives lets them go.
  virtual std::function<void()> holdAgentReferences() = 0;

  // ---- the runs ----
  // The live run filed for the runtime; none when none is.
  virtual std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) = 0;
  // The context one launcher call runs in.
  virtual base::Context launcherScope() const = 0;
  // The harness's entry in the table, and its adapter; none when the harness is unknown.
  virtual std::optional<harness::Info> info(const std::string& harness) = 0;
  virtual std::shared_ptr<harness::Adapter> adapterOf(const std::string& harness) = 0;
  // The adapter of an entry the table listed; refused when the host has none of its name.
  virtual std::shared_ptr<harness::Adapter> adapterOf(const harness::Info& info) = 0;
  // The runtime's input fence: throws unless the runtime is live and neither stopped nor closing;
  // runs an action that gives input behind it unless it is stopped or closing.
  virtual void inputAllowed(const std::string& runtime_id) = 0;
  virtual void giveInput(const std::string& runtime_id, const std::function<void()>& action) = 0;
  // Inside a transaction: whether the runtime waits, with no process, on its open folder-trust
  // request; the request goes to `request` when asked for.
  virtual bool heldRequest(store::Tx& tx, const model::Runtime& rt,
                           model::Request* request = nullptr) = 0;
  // Whether the session has a live runtime waiting at its prompt.
  virtual bool AtPrompt(const std::string& session_id) = 0;
  // The text with the run's secrets taken out.
  virtual std::string redact(const std::string& session_id, const std::string& runtime_id,
                             const std::string& text) = 0;
  // Sets the run's live diagnostic line to the noted event's text.
  virtual void note(const std::string& session_id, const std::string& runtime_id,
                    std::string_view kind, std::string_view text, base::Time at) = 0;

 protected:
  Core() = default;
  ~Core() = default;
};

// What a part keeps of its core: the core itself, and handles on what the service shares under
// the names every part's code knows them by. Each part derives from it privately.
class Part {
 protected:
  explicit Part(Core& core)
      : core_(core),
        st_(&core.store()),
        opt_(core.options()),
        log_(core.log()),
        ctx_(core.scope()),
        clock_(&core.clock()),
        tasks_(core.tasks()),
        commands_(core.receipts()),
        devc_(core.deviceID()) {}

  Core& core_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  base::TimeSource* const clock_;
  base::Tasks& tasks_;
  receipt::Commands& commands_;  // the receipts of the service's writes
  const std::string& devc_;      // this device's id
};

}  // namespace quav::session::service
