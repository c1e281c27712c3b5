// A short run of an outside program whose output is wanted: it leads a process group of its own,
// its standard input is /dev/null, its output is collected up to a bound, and the whole group is
// killed when it runs past its time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace quav::platform {

struct CollectSpec {
  std::string Path;               // the program to start
  std::vector<std::string> Argv;  // its arguments, the first one its name
  std::vector<std::string> Env;   // its environment as NAME=value texts
  bool Stderr = true;             // standard error joins the output; else it goes to /dev/null
  size_t MaxBytes = 64 * 1024;    // more output is read and dropped, so the program is not held up
  // How long, on the context's clock, the output may go on after the program ended or was
  // killed: only something that left the group still holds the pipe then.
  base::Duration Drain = base::kSecond;
  std::string Dir{};  // its working folder; empty keeps this process's
};

struct Collected {
  std::string Output;
  bool Ended = false;  // the program ended before the context did; else it was killed
  int Code = -1;       // its exit code when Ended (kKilledExitCode when a signal ended it)
};

// Runs the program until it ends or the context does. Throws base::Error when it cannot be
// started (nothing is left running then).
Collected Collect(const base::Context& ctx, const CollectSpec& spec);

// "exit status 3", "signal: killed", or the wait's own failure, for a Collected that ended.
std::string ExitText(int code);

}  // namespace quav::platform
