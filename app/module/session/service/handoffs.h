// Hand-off notes: a session's agent asked, by a host turn left in its conversation, to write a
// hand-off for whoever reads the conversation next, and its final answer returned. The service
// owns one; it reaches the service through its core (core.h) and the statuses, the delivery and
// the reads through Handoffs::Needs. It holds no lock of its own.
#pragma once

#include <stop_token>
#include <string>

#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::session::service {

class Delivery;
class Reads;
class Statuses;

class Handoffs : private Part {
 public:
  struct Needs {
    service::Statuses* Statuses = nullptr;  // the change signal of the sessions' statuses
    service::Delivery* Delivery = nullptr;  // the host turn that asks
    service::Reads* Reads = nullptr;        // the messages the answer is read from
    std::stop_token Leaving;                // stopped as the host leaves
  };

  Handoffs(Core& core, Needs needs);
  Handoffs(const Handoffs&) = delete;
  Handoffs& operator=(const Handoffs&) = delete;

  // Asks the session's agent, by a host turn sent once per command id (+ ".ask"), for its
  // hand-off for the Subject's people (for the next secretary session without a subject), once
  // it is at its prompt within prompt_wait; its last final answer within answer_wait, trimmed.
  // Asked again under the same command id, the answer that came is read again. Empty when none
  // came in the waits (0 or less: 60 s, 180 s), which the asker's or the host's leaving ends
  // (base::ErrCanceled). A session not here or with no live run is refused at once
  // (run_not_up_for_handoff; archived_no_handoff for an archived one), and one whose run stops
  // (a shutdown too) before the ask, as it stops; a run that ends before its answer, as it ends
  // (run_ended_before_handoff).
  std::string AskHandoff(const base::Context& ctx, const std::string& command_id,
                         const std::string& session_id, const std::string& subject,
                         base::Duration prompt_wait, base::Duration answer_wait);
  // Whether the session is at its prompt within the limit (false at once with no live run).
  bool waitAtPrompt(const base::Context& ctx, const std::string& session_id, base::Duration limit);

 private:
  const Needs needs_;
};

}  // namespace quav::session::service
