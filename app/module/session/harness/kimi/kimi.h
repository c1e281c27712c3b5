// The adapter of the outside agent program `kimi`. A run starts the program as "kimi acp" and
// speaks the Agent Client Protocol (JSON-RPC 2.0, one object a line, protocol version 1) with it
// on its standard input and output: the adapter opens, resumes or forks Kimi's session, sets its
// model, thinking and mode, turns the person's input into prompts, holds Kimi's permission asks
// and questions for the person, stops turns and compacts. Because the protocol does not tell
// everything (turns Kimi starts itself, prompts it answers empty, background tasks, sub-agents,
// goals), a run also follows Kimi's own event log of the session, wire.jsonl under Kimi's home.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::session::harness::kimi {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "kimi";

inline constexpr base::Sentinel ErrNeedsChannel{"kimi: runs only on a structured channel"};

// A plain value: the adapter table holds one with its fields unset, so every default applies.
// It keeps no state between runs.
class Adapter : public harness::Adapter, public Versioned {
 public:
  // How long a request to Kimi waits for its reply, and an interrupt for the turn's end; 30 s
  // when not positive.
  base::Duration Start{0};
  // How long a compaction waits for Kimi to say how it ended, once Kimi answered its prompt;
  // 10 min when not positive.
  base::Duration Compact{0};
  // How often the follower of Kimi's event log looks for new lines; 100 ms when not positive.
  base::Duration Poll{0};
  // How long a turn whose end must come from Kimi's log waits while the log keeps showing a turn
  // running; past it the turn is ended here (Kimi may go on). 30 min when not positive.
  base::Duration LogWait{0};
  // Kimi's home folder; when empty, KIMI_CODE_HOME of the run's environment, then of this
  // process, then ~/.kimi-code.
  std::string Home;
  // Stamps observations and times the run's waits; the system clock when unset.
  base::TimeSource* Now = nullptr;

  // ---- the adapter and its runs (adapter.cc) ----
  harness::Features Features() override;
  // Refuses a spec without a line channel (ErrNeedsChannel), a working folder that cannot
  // serve (workdir::Check's failure) and a mode Kimi has none for. Otherwise starts the run's
  // read task, which does the handshake, and returns at once.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;

  std::string Tested() override { return "2.3"; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }
};

}  // namespace quav::session::harness::kimi
