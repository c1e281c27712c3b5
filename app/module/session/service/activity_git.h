// The host's read-only git runner, for the activity view, the changes view and the session's
// folders: git with the file-system monitor off, without the system's or the person's git
// configuration, taking no optional locks, in a process group of its own that is killed when the
// context ends, its output awaited at most one second more.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::session::service {

struct Options;

// The time limit of each activity read: session.activity_timeout.
base::Duration ActivityLimit(const Options& o);

// The most output activityGitEnv keeps.
inline constexpr size_t kActivityOutputMax = 4 * 1024 * 1024;
inline constexpr base::Sentinel ErrActivityOutputTooLarge{"activity output too large"};

struct GitOutput {
  std::string out;         // standard output, as far as it was kept
  bool cut = false;        // more came than was kept (ActivityGitAtMost only)
  std::exception_ptr err;  // the run's failure: not started, a non-zero exit, killed, too large
  int code = -1;           // git's exit code when it ended before the context did (see Collected)
};

// git -c core.fsmonitor=false ARGS in the folder, with this process's environment less every
// GIT_ entry, then GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null, GIT_OPTIONAL_LOCKS=0 and
// the extra entries; standard input empty, standard error dropped. The whole output up to
// kActivityOutputMax; more fails the run with ErrActivityOutputTooLarge, the bytes before it
// kept.
GitOutput ActivityGitEnv(const base::Context& ctx, const std::string& folder,
                         const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args);

// The workspace's runner: git ARGS in the folder with this process's environment less every
// GIT_ entry, then GIT_TERMINAL_PROMPT=0 and the extra entries (the person's git configuration
// applies); otherwise as ActivityGitEnv.
GitOutput WorkspaceGit(const base::Context& ctx, const std::string& folder,
                       const std::vector<std::string>& extra_env,
                       const std::vector<std::string>& args);

// The same keeping the first n bytes; more sets cut and does not fail the run.
GitOutput ActivityGitAtMost(const base::Context& ctx, const std::string& folder, size_t n,
                            const std::vector<std::string>& extra_env,
                            const std::vector<std::string>& args);

// The output trimmed of white space, or the empty text when the run failed in any way.
std::string GitLine(const base::Context& ctx, const std::string& folder,
                    const std::vector<std::string>& args);

}  // namespace quav::session::service
