// The start-up take-over of the former product qel: before any command runs, the program takes
// over qel's install and data, unless the command line or the environment names where this
// program's configuration or data live, or the command is version, help or install.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/internal/adopt/adopt.h"

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::cmd {

// The take-over that adoptFormer calls; tests put their own in its place.
extern std::function<bool(const base::Context&, adopt::Options)> adoptRun;

// Whether the command line or the environment skips the take-over: the first argument is
// version, --version, help, --help, -h or install; an argument is --config or --config=...; or
// QUAV_CONFIG or QUAV_DATA_DIR (or their QEL_ names) is set, even empty.
bool adoptionSkipped(const std::vector<std::string>& args,
                     const std::function<bool(std::string_view)>& is_set);

// The take-over's options for the home folder: the folder .quav in it, the Linux places, the
// variables through `value`, progress lines on `log`.
adopt::Options adoptOptions(const std::string& home,
                            const std::function<std::string(const std::string&)>& value,
                            std::ostream& log);

// The take-over, unless skipped or HOME is empty or unset; its failure is thrown.
void adoptFormer(const base::Context& ctx, const std::vector<std::string>& args,
                 const EnvLookup& lookup, std::ostream& log);

}  // namespace quav::cmd
