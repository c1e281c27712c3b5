// The release builder's commands: `release-manifest` makes or checks a release folder's
// manifest, `release-notes` makes a release's notes from the sources its build packed, and
// `release-channel` changes one channel of a release index's channel file. None of them needs a
// host.
#pragma once

#include "app/cmd/quav/entry.h"
#include "app/ui/cli/env.h"

namespace quav::cmd {

// The largest release content the configuration allows: update.max_mb MiB (1024 MiB where this
// build declares no update settings).
int64_t releaseLimit(const cli::Global& global, const EnvLookup& lookup);

// Fills Env's ReleaseManifest, ReleaseNotes and ReleaseChannel.
void releaseCommands(cli::Env& env, const EnvLookup& lookup);

}  // namespace quav::cmd
