// The adapter of the outside agent program `dsh`. A run starts the program as "dsh --profile
// acp" and speaks the Agent Client Protocol (version 1) with it on its standard input and
// output: the adapter creates or resumes dsh's session, sets its model and effort from dsh's own
// configuration options, turns the person's input into prompts, holds dsh's permission asks for
// the person and cancels turns. The session's instructions reach dsh through an overlay file in
// the user's cache folder, which puts them after dsh's own.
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

namespace quav::session::harness::dsh {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "dsh";

inline constexpr base::Sentinel ErrNeedsChannel{"dsh: runs only on a structured channel"};

// The name and the content of the instructions overlay.
inline constexpr std::string_view kPatchName = "instructions.patch.yml";
inline constexpr std::string_view kPatchText =
    "# Written by quav: a quav session's instructions, after dsh's own.\n"
    "- id: system-prompt\n"
    "  config:\n"
    "    personaSuffix: !!js process.env.QUAV_DSH_INSTRUCTIONS ?? ''\n";

// A plain value: the adapter table holds one with its fields unset, so every default applies.
// It keeps no state between runs.
class Adapter : public harness::Adapter, public Versioned {
 public:
  // How long each request to dsh, and the wait of an interrupt, wait for an answer; 30 s when
  // not positive.
  base::Duration Start{0};
  // Stamps observations and times the run's waits; the system clock when unset.
  base::TimeSource* Now = nullptr;
  // The folder of the instructions overlay; empty: "quav/dsh" in the user's cache folder
  // ($XDG_CACHE_HOME when it is an absolute path, else ~/.cache).
  std::string PatchDir;

  harness::Features Features() override;
  // Refuses a spec without a line channel (ErrNeedsChannel), a working folder that cannot serve
  // (workdir::Check's failure), a harness environment that sets DSH_PERMISSION_MODE for a run
  // with a mode, an overlay that cannot be put in place and a tool server whose program is not
  // found. Otherwise starts the run's read loop and returns at once.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;

  std::string Tested() override { return "0.2"; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }
};

// The end reason dsh's error text stands for: a full context, a rate or quota limit, bad
// credentials, an unknown model or an unreachable service, in that order; EndOther for any other.
EndReason Classify(std::string_view text);

}  // namespace quav::session::harness::dsh
