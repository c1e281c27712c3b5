// The program entry's `mcp` command: the MCP server for a harness on standard input and output.
// Inside a session (QUAV_SESSION) it reaches the resident host on host.socket with the token of
// the socket's token file, looked at for every request and read again once it was replaced;
// outside one it joins the resident host, or starts one, and holds a lease on it until the
// server's input ends. Each call is limited to 30 s. A profile that is none is refused before any
// host is reached.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ui/cli/env.h"
#include "base/context.h"

namespace quav::cmd {

class Hosts;

// The Env.MCP of a run. Throws "no resident host at %s: <cause>" inside a session whose host's
// token cannot be read, or what reaching a host or serving throws.
std::function<void(const cli::Global&, const std::string& profile, const std::string& session)>
mcpEntry(std::shared_ptr<Hosts> hosts, const base::Context& ctx);

}  // namespace quav::cmd
