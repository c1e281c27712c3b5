// The route-command runner: the one road from a route command's line to the host and back. It
// builds the operation's request from presets, defaults, flags and positional arguments, asks
// the person for what is not typed on the command line (passwords, secret setting values, e-mail
// codes) and before high-risk writes and clearing a conversation, resolves project and
// organization names, prints the request instead under --dry-run, reaches the host once, calls
// the operation under its time limit, runs the command's follow-up hooks and prints the result
// as JSON or in words. The failure it answers is said by the dispatcher (cli.h).
//
// It connects on the first step that needs the host and releases the connection on every way out;
// the call goes through client::Client::DoDesc, or streams its answer as JSON lines, and --dry-run
// prints the request with its secrets masked.
#pragma once

#include <string>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::cli {

struct command;
class fieldSet;

// Runs one route command with the positional arguments after its words, the flags left after
// the global ones (the switches are taken out of them) and every flag in command-line order.
outcome execute(const command& c, const std::vector<std::string>& args, flagMap& flags,
                const std::vector<flagOccurrence>& occurrences, const Global& global,
                const Env& env);

// Enters the host terminal of that id in this console through the environment's Terminal: 0
// when it was left, the exit code of a refusal of the host with its technical wording, else 7.
outcome enterTerminal(const Conn& conn, const std::string& id, const Env& env);

// The operation's path with each parameter filled from the request, escaped as one path
// segment; throws base::Error for a parameter the path cannot carry (absent, empty, ".", "..").
std::string requestPath(const routes::Op& op, const fieldSet& fs);

}  // namespace quav::cli
