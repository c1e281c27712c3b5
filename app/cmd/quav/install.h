// `quav install` and the install lookups of host starts: the command puts a release from a
// signed release index in place at the default install root; a host is started from the
// install's current release whatever place the command was run from.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/daemon/ensure.h"
#include "app/ui/cli/env.h"
#include "base/context.h"

namespace quav::conf {
class Config;
}

namespace quav::cmd {

// Installs or updates from the release index as `quav install` is asked. self is this program's
// path: a file of the release with its content is copied rather than downloaded.
void putInstall(const base::Context& ctx, const conf::Config& cfg, std::ostream& out,
                const cli::InstallOptions& opts, const std::string& self);

// The installed desktop app's program (empty when none is found) and this program's own path.
std::pair<std::string, std::string> desktopElsewhere(const std::string& argv0,
                                                     const std::string& home);

// The first candidate that is another program than self and belongs to an installed app.
std::string installedApp(const std::vector<std::string>& candidates, const std::string& self);

// The release side's lookups: Find and Stable of the install a binary belongs to.
const daemon::Installs& releaseInstalls();

}  // namespace quav::cmd
