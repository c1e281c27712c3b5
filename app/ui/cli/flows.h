// The guided flows that replace the route call of a few commands whole (their `run` hooks): each
// takes the positional arguments, the flags, the global flags and the environment, validates them
// against the native entry of the same name first, and gives the exit code and the failure.
//
// host stop and host restart join a running host only (none running is said and exits 0), refuse a
// host composed in this process, read its status first unless --yes is given (a restart always
// reads it, and is refused when the host cannot restart itself), ask on a terminal while sessions
// are busy (on a pipe they refuse with the flag to give), and make each host call under its own
// --timeout.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"

namespace quav::api {
struct HostStatus;
}  // namespace quav::api

namespace quav::cli {

struct rec;
struct result;

outcome runHostStop(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                    const Env& env);
outcome runHostRestart(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env);
outcome runWebhookDecide(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                         const Env& env);
outcome runMemoryExport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env);
outcome runMemoryImport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env);

// The say renderers of "host status", "host stop" and "host restart" (results GetHostStatusResult,
// StopHostResult and RestartHostResult); each writes nothing for a result of another type, and
// the status rendering nothing for a result without a status.
void sayHostStatus(std::ostream& out, const rec& request, const result& res);
void sayHostStop(std::ostream& out, const rec& request, const result& res);
void sayHostRestart(std::ostream& out, const rec& request, const result& res);
// One event of "host events" (the data of a HostEvent) as one line for a person: what moved on
// the host, nothing for an event that names nothing that moved; the data as it came when it is
// no HostEvent.
void sayHostEvent(std::ostream& out, std::string_view data);

// The sentence for an installed version that differs from the one the host runs, with the
// host's status when it was read: "this command runs R" for a host composed in this process,
// else the way on to the installed version (restart, or stop and open again for a host that
// cannot start itself again).
std::string installedLine(const std::string& installed, const std::string& running,
                          const api::HostStatus* status);

}  // namespace quav::cli
