/*
 * Runs git as a child process and returns its output together with how the run ended. The git
 * calls all go through Run, which builds the environment and arguments, collects a bounded amount
 * of output and stores an exception in the result's err, so callers test err instead of catching.
 * What happens past the bound is decided afterwards: Whole turns it into a failure,
 * ActivityGitAtMost into a cut.
 */
#include "app/module/session/service/activity_git.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "app/module/session/service/settings_read.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::service {

base::Duration ActivityLimit(const Options& o) { return LiveDuration(o, "activity_timeout"); }

namespace {

// The two ways git runs: the read-only views' (no system or global configuration, no
// optional locks, no file-system monitor) and the workspace's (the person's configuration
// applies, but never a prompt).
enum class Way { kReadOnly, kWorkspace };

// Runs git keeping at most max bytes of its output; Collected.Output holds max + 1 bytes when
// more came.
GitOutput Run(const base::Context& ctx, const std::string& folder, size_t max,
              const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
              Way way = Way::kReadOnly) {
  GitOutput r;
  try {
    std::vector<std::string> env;
    // Inherited GIT_ entries go first, so that a GIT_DIR or GIT_INDEX_FILE of this process cannot
    // point git at another repository than the one in folder.
    for (std::string& e : platform::Environ()) {
      if (std::string_view(e).substr(0, 4) != "GIT_") env.push_back(std::move(e));
    }
    if (way == Way::kReadOnly) {
      env.push_back("GIT_CONFIG_NOSYSTEM=1");
      env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
      env.push_back("GIT_OPTIONAL_LOCKS=0");
    } else {
      env.push_back("GIT_TERMINAL_PROMPT=0");
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const char* path = std::getenv("PATH");
    platform::CollectSpec spec;
    spec.Path = platform::LookPath("git", path == nullptr ? "" : path);
    spec.Argv = {"git"};
    if (way == Way::kReadOnly) spec.Argv.insert(spec.Argv.end(), {"-c", "core.fsmonitor=false"});
    spec.Dir = folder;
    spec.Argv.insert(spec.Argv.end(), args.begin(), args.end());
    spec.Env = std::move(env);
    spec.Stderr = false;
    // The extra byte tells a full output from a longer one: with max 10, 10 bytes are the whole
    // output and 11 mean that more came.
    spec.MaxBytes = max + 1;
    platform::Collected c = platform::Collect(ctx, spec);
    r.out = std::move(c.Output);
    if (c.Ended) r.code = c.Code;
    // When the context ended the run, code stays -1, the output so far is kept and err comes from
    // the context.
    if (!c.Ended) {
      r.err = std::make_exception_ptr(base::ContextError(ctx));
    } else if (c.Code != 0) {
      r.err = std::make_exception_ptr(base::Error(platform::ExitText(c.Code)));
    }
  } catch (...) {
    r.err = std::current_exception();
  }
  return r;
}

// A run whose whole output must be kept: more than the limit fails it.
GitOutput Whole(GitOutput r) {
  // The size error replaces any err the run already had, while code stays as it was, so a result
  // can hold code 0 and an err together.
  if (r.out.size() > kActivityOutputMax) {
    r.out.resize(kActivityOutputMax);
    r.err = std::make_exception_ptr(base::Error(ErrActivityOutputTooLarge));
  }
  return r;
}

}  // namespace

GitOutput ActivityGitEnv(const base::Context& ctx, const std::string& folder,
                         const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& args) {
  return Whole(Run(ctx, folder, kActivityOutputMax, extra_env, args));
}

GitOutput WorkspaceGit(const base::Context& ctx, const std::string& folder,
                       const std::vector<std::string>& extra_env,
                       const std::vector<std::string>& args) {
  return Whole(Run(ctx, folder, kActivityOutputMax, extra_env, args, Way::kWorkspace));
}

GitOutput ActivityGitAtMost(const base::Context& ctx, const std::string& folder, size_t n,
                            const std::vector<std::string>& extra_env,
                            const std::vector<std::string>& args) {
  GitOutput r = Run(ctx, folder, n, extra_env, args);
  if (r.out.size() > n) {
    r.out.resize(n);
    r.cut = true;
  }
  return r;
}

std::string GitLine(const base::Context& ctx, const std::string& folder,
                    const std::vector<std::string>& args) {
  GitOutput r = ActivityGitEnv(ctx, folder, {}, args);
  // Output printed before a failure is dropped here, so an empty answer can mean a failed run or a
  // blank output.
  if (r.err) return "";
  return std::string(base::TrimUnicodeSpace(r.out));
}

}  // namespace quav::session::service
