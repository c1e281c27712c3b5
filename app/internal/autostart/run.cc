// The outside programs the manager drives (systemctl, loginctl): run to their end under a limit,
// their output kept only to word a failure.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/autostart/autostart.h"
#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::autostart {

namespace {

// Takes the search path from the entries the program will run with, not from this process's own
// environment. With no PATH entry the result is empty.
std::string PathOf(const std::vector<std::string>& env) {
  std::string path;
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);  // the last entry wins, as for the child
  }
  return path;
}

}  // namespace

// Returns only for a program that ended with exit status 0. An exception from the lookup or the
// run, a run past the limit and any other status leave as one base::Error with the cause in its
// chain.
void RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, base::Duration limit,
                base::TimeSource& clock) {
  std::string output;
  // Reads output when called, so a failure thrown out of Collect is worded with empty output and
  // the two below with what was collected. Args {"a", "b"} join to "a b".
  auto failed = [&](std::exception_ptr cause) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return base::Error(fmt::format("{} {}: {}: {}", program, joined, base::TextOf(cause),
                                   base::TrimUnicodeSpace(output)),
                       cause);
  };

  platform::Collected got;
  try {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    got = platform::Collect(base::Context().On(clock).WithTimeout(limit),
                            {.Path = platform::LookPath(program, PathOf(env)),
                             .Argv = std::move(argv),
                             .Env = env,
                             .MaxBytes = kRunOutputMax});
  } catch (const std::exception&) {
    throw failed(std::current_exception());
  }
  output = std::move(got.Output);
  // Tested before the exit status, since a program still running at the limit has none to judge.
  if (!got.Ended) {
    throw failed(std::make_exception_ptr(
        base::Error(base::ErrDeadlineExceeded,
                    fmt::format("still running after {}", base::FormatDuration(limit)))));
  }
  if (got.Code != 0) {
    throw failed(std::make_exception_ptr(base::Error(fmt::format("exit status {}", got.Code))));
  }
}

}  // namespace quav::autostart
