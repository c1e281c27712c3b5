// The built-in echo harness: a scripted agent that lives inside the host. Every line its run
// sends to the harness program comes back over the run's line channel (the program is a line
// loop-back), and the agent acts when its own line returns. With it a session runs end to end
// (process, channel, observations, turns, held requests, goals, compaction, interrupts) without
// any outside agent program.
#pragma once

#include <memory>

#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "base/context.h"

namespace quav::session::harness::echo {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "echo";

// A plain value: the adapter table holds one with both fields unset. Its runs are the scripted
// agent, which also offers Compactor, Interrupter, Tuner, Finisher and Goaler.
class Adapter : public harness::Adapter {
 public:
  // The clock that stamps observations and goals and times every delay of the agent; the
  // system clock when unset.
  base::TimeSource* Clock = nullptr;

  harness::Features Features() override;
  // Refuses a spec without a line channel with "echo runs on the structured channel only";
  // otherwise starts the run's tasks and queues its start sequence.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;
};

}  // namespace quav::session::harness::echo
