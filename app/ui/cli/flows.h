// The guided flows that replace the route call of a few commands whole (their `run` hooks): each
// takes the positional arguments, the flags, the global flags and the environment, validates them
// against the native entry of the same name first, and gives the exit code and the failure.
#pragma once

#include <string>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"

namespace quav::cli {

outcome runHostStop(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                    const Env& env);
outcome runHostRestart(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env);
outcome runWebhookDecide(const std::vector<std::string>& args, flagMap& flags,
                         const Global& global, const Env& env);
outcome runMemoryExport(const std::vector<std::string>& args, flagMap& flags,
                        const Global& global, const Env& env);
outcome runMemoryImport(const std::vector<std::string>& args, flagMap& flags,
                        const Global& global, const Env& env);

}  // namespace quav::cli
