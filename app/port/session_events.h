// The session service as the host's own answers read it: its counts, the hand-off ask, the
// statuses' changes and long poll, and the holds of a holder's sessions while a stream is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/port/waits.h"

namespace quav::api {
struct SessionHolder;
struct WaitSessionsRequest;
struct WaitSessionsResult;
}  // namespace quav::api

namespace quav::port {

// The session service's counts.
class Runtimes {
 public:
  virtual ~Runtimes() = default;
  // Live sessions whose status is STARTING, WORKING or NEEDS_YOU.
  virtual int64_t Busy() = 0;
  // Runtimes STARTING or READY of the person's own sessions.
  virtual int64_t LiveRuntimes() = 0;
};

// The session service's hand-off ask: sent once per command id, the text of the agent's answer
// (empty when none came). The asker's ctx ending, or the host's leaving, ends the waits at once
// with a failure of the kind base::ErrCanceled.
class HandoffAsks {
 public:
  virtual ~HandoffAsks() = default;
  virtual std::string AskHandoff(const base::Context& ctx, const std::string& command_id,
                                 const std::string& session, const std::string& subject,
                                 int64_t prompt_wait_ms, int64_t answer_wait_ms) = 0;
};

// The session statuses for the event stream.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual api::WaitSessionsResult WaitSessions(const base::Context& ctx,
                                               const api::WaitSessionsRequest& req) = 0;
};

// Asked of the sessions source when it offers it: holds a holder's sessions while a stream is
// open. Throws the refusal of a holder it does not take.
class SessionHolders {
 public:
  virtual ~SessionHolders() = default;
  virtual std::function<void()> HoldSessions(const api::SessionHolder& holder) = 0;
};

}  // namespace quav::port
