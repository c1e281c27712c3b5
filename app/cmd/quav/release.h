// The release builder's commands: `release-manifest` makes or checks a release folder's
// manifest, `release-notes` makes a release's notes from the sources its build packed, and
// `release-channel` changes one channel of a release index's channel file. None of them needs a
// host.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/ui/cli/env.h"
#include "base/time.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::cmd {

// The largest release content the configuration allows: update.max_mb MiB (1024 MiB where this
// build declares no update settings).
int64_t releaseLimit(const cli::Global& global, const EnvLookup& lookup);

// The pull requests of an unwritten-notes file: a line each, the number (a "#" before it allowed),
// a tab, the title; blank lines skipped.
std::vector<releasenotes::Unwritten> readUnwritten(const std::string& file);

// Writes NEXT/notes.json and NEXT/NOTES.md from NEXT/changes.tar and the first notes.json among
// the --since folders; the release is version_text's (before its "+") unless the options name
// one, its commit what follows the "+".
void releaseNotes(const std::string& next, const std::string& version_text, base::Time now,
                  std::ostream& out, const cli::ReleaseNotesOptions& options);

// Changes one channel of the channel file (a missing file reads as empty), written through
// FILE.next, and prints the file's summary.
void releaseChannel(const std::string& file, const cli::ChannelChange& change, base::Time now,
                    std::ostream& out);

// Fills Env's ReleaseManifest, ReleaseNotes and ReleaseChannel.
void releaseCommands(cli::Env& env, const EnvLookup& lookup);

}  // namespace quav::cmd
