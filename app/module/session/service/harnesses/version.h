// The version facts of installed harness programs: how two dotted versions compare, and the
// short run of a program that makes it print its version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"

namespace quav::session::harnesses {

// Whether a is a newer release than b by its first two numbers: both must hold at least two
// parts (a third is ignored) whose first two are integers, else false.
bool Newer(std::string_view a, std::string_view b);

// Whether a is older than b: every part of both must be an integer (else false), a missing part
// counts as 0, and equal versions are not older.
bool Older(std::string_view a, std::string_view b);

// The first "<digits>.<digits>[.<digits>]" in the text; empty when there is none.
std::string VersionIn(std::string_view text);

// What a program the version probe ran wrote on its standard output, at most this much.
inline constexpr size_t kProbeOutputMax = 64 * 1024;

// Runs the program at `path` (argv[0] being `name`) with the arguments, standard input from
// /dev/null and standard error discarded, in a process group of its own. The group is killed
// when the program has not exited within `wait` on the clock; its output is then read for at
// most `wait` more. Answers what it wrote on standard output, at most kProbeOutputMax bytes,
// whatever way the run ended; empty when it could not start.
std::string ProbeOutput(const std::string& path, const std::string& name,
                        const std::vector<std::string>& args, base::Duration wait,
                        base::TimeSource& clock);

}  // namespace quav::session::harnesses
