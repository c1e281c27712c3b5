// The guided flows that replace the route call of a few commands whole (their `run` hooks): each
// takes the positional arguments, the flags, the global flags and the environment, validates them
// against the native entry of the same name first, and gives the exit code and the failure.
//
// host stop and host restart join a running host only (none running is said and exits 0), refuse a
// host composed in this process, read its status first unless --yes is given (a restart always
// reads it, and is refused when the host cannot restart itself), ask on a terminal while sessions
// are busy (on a pipe they refuse with the flag to give), and make each host call under its own
// --timeout.
//
// memory export pages the account's export into one document, written to a file made the
// owner's alone (or to standard output for "-"); memory import reads such a file, previews its
// parts and imports them only under the fingerprint that the preview gave, stopping at the first
// part refused. Each host call has --timeout; a --timeout given bounds the whole flow too. Their
// dry runs print the calls they would make and reach no host (the import still reads and splits
// the file).
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"

namespace quav::client {
class Client;
}  // namespace quav::client
namespace quav::api {
struct HostStatus;
}  // namespace quav::api

namespace quav::cli {

class routeRun;
struct reader;
struct rec;
struct result;

outcome runHostStop(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                    const Env& env);
outcome runHostRestart(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env);
outcome runMemoryExport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env);
outcome runMemoryImport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env);
// plugin setup NAME: the secretary made to run here, the plugin installed (--from) when missing,
// its app's id and secret written, the plugin enabled, the console's steps listed, then its
// status line followed every 2 s until it says bound, for at most --wait.
outcome runPluginSetup(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env);

// The announce and wait hooks of "auth connect": the address to approve on standard error (opened
// through the environment's OpenURL outside a session), then the person's logins polled every
// 2.5 s until a new verification of the provider shows, which the rendering then names. Exit 7
// when the attempt expires (its expires_at, 10 minutes, or the wait's limit) or is interrupted.
void announceConnect(const Env& env, const Global& global, const result& res);
outcome waitConnect(const base::Context& ctx, const client::Client& c, const rec& request,
                    const result& res);

// The send hook of "host status": the plain call, the clients counted without this command's own
// lease when it holds one.
result sendHostStatus(routeRun& run, const base::Context& ctx, const rec& request);
// The verify hook of "host doctor": after the findings are printed, a failure when one of them
// failed (exit code 5), naming those checks.
void verifyDoctor(const rec& request, const result& res);
// The ask hook of "update restart": the question of a high-risk write, saying what it stops.
void askUpdateRestart(routeRun& run);

// The say renderers of "host status", "host stop" and "host restart" (results GetHostStatusResult,
// StopHostResult and RestartHostResult); each writes nothing for a result of another type, and
// the status rendering nothing for a result without a status.
void sayHostStatus(std::ostream& out, const rec& request, const result& res);
// The read renderer of "host status": the same, the runs counted besides the secretary's only
// when the secretary runs on this host.
void readHostStatus(const reader& rd, std::ostream& out, const rec& request, const result& res);
void sayHostStop(std::ostream& out, const rec& request, const result& res);
void sayHostRestart(std::ostream& out, const rec& request, const result& res);
// The titles of the sessions of this host, by id, as sessionTitles gives them.
using titlesFn =
    std::function<std::map<std::string, std::string>(const std::vector<std::string>& ids)>;
// One event of "host events" (the data of a HostEvent) as one line for a person: what moved on
// the host, nothing for an event that names nothing that moved; the data as it came when it is
// no HostEvent. A session is named by its title (through titles, when given), else its id.
void sayHostEvent(std::ostream& out, std::string_view data, const titlesFn& titles = {});
// The end of "host events" that its host made, on standard error: that the host left and why,
// from the data of the stream's "leaving" frame ({"why": ...}); that it ended the stream
// without saying why when none came (leaving empty).
void sayHostLeft(std::ostream& err, std::string_view leaving);
// The requests as a person reads them, each with why it is still being answered, one after the
// other.
std::string saidAnswers(const std::vector<unanswered>& held);

// Whether the status is of a host that runs in a terminal of its own, started there by hand
// (make run, quav serve): resident, unable to start itself again, and not host.service's.
bool runsByHand(const api::HostStatus* status);
// How a person restarts such a host, in English: Ctrl-C in its terminal, then its command again.
std::string_view restartByHand();
// The refusal with that as its next step, in the person's language.
std::exception_ptr withRestartByHand(const std::exception_ptr& refusal);

// The sentence for an installed version that differs from the one the host runs, with the
// host's status when it was read: "this command runs R" for a host composed in this process,
// else the way on to the installed version (restart, or stop and open again for a host that
// cannot start itself again).
std::string installedLine(const std::string& installed, const std::string& running,
                          const api::HostStatus* status);

}  // namespace quav::cli
