// The built-in echo harness: a scripted agent that lives inside the host. Every line its run
// sends to the harness program comes back over the run's line channel (the program is a line
// loop-back), and the agent acts when its own line returns. With it a session runs end to end
// (process, channel, observations, turns, held requests, goals, compaction, interrupts) without
// any outside agent program.
#pragma once

#include <functional>
#include <memory>

#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::session::harness::echo {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "echo";

// A plain value: the adapter table holds one with both fields unset. Its runs are the scripted
// agent, which also offers Compactor, Interrupter, Tuner, Finisher and Goaler.
class Adapter : public harness::Adapter {
 public:
  // The clock that stamps observations and goals; the system clock when unset.
  std::function<base::Time()> Now;
  // The timer of every delay of the agent: waits out the duration on the calling task and
  // answers true, or false as soon as the context ends first. The system timer when unset.
  std::function<bool(const base::Context& ctx, base::Duration d)> After;

  harness::Features Features() override;
  // Refuses a spec without a line channel with "echo runs on the structured channel only";
  // otherwise starts the run's tasks and queues its start sequence.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;
};

}  // namespace quav::session::harness::echo
