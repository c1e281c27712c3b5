// The runtimes as the API shows them: a runtime row packed with its live run's report, its
// background jobs while it waits at its prompt, and what the next start of its run would change;
// and whether a session's live run reports background work. The service owns one, which reaches
// the service through its core (core.h: the live runs) and the statuses and the session's live run
// through Packing::Needs; nothing here writes.
//
// Lock order: the packing holds no lock of its own. It takes the service's `runsMu_` (the core's
// runOf and SessionRun, a leaf) and a live run's `stateMu` (its report, its next start and the
// statuses' runFactsOf), each alone and for a short read; it may be called inside a store
// transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
// api::Runtime, which the packing hands back.
#include "server/api/model/session.h"

namespace quav::session::service {

class Statuses;

class Packing : private Part {
 public:
  // What the packing takes of the rest of the service beyond its core (core.h).
  struct Needs {
    // The session's live run, when its current runtime has one.
    std::function<std::shared_ptr<LiveRun>(const std::string&)> SessionRun;
    // The statuses, which say whether a live run reports background work (runFactsOf).
    service::Statuses* Statuses = nullptr;
  };

  Packing(Core& core, Needs needs);

  // The runtime with its live run's report and background jobs, and what the session's next
  // start would change; none without a runtime.
  std::shared_ptr<api::Runtime> packRuntime(const std::optional<model::Runtime>& rt,
                                            const model::Session& s);
  // The runtime with its live run's report and background jobs, when it has a live run.
  std::shared_ptr<api::Runtime> packRuntime(const model::Runtime& rt);
  // The background jobs of a live runtime at its prompt; none otherwise.
  std::optional<int32_t> backgroundOf(const std::optional<model::Runtime>& rt);
  // Whether the session's live run reports background work.
  bool inBackground(const std::string& session_id);
  // The session's live run, when its current runtime has one.
  std::shared_ptr<LiveRun> sessionRun(const std::string& session_id);

  Packing(const Packing&) = delete;
  Packing& operator=(const Packing&) = delete;

 private:
  const Needs needs_;
  Statuses& statuses_;
};

}  // namespace quav::session::service
