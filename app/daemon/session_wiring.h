// What the session module's builder hands the session service beside the modules: the
// in-process caller over the host's gateway and the profile table read through the
// configuration.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/daemon/assembly.h"
#include "app/module/session/service/options.h"
#include "base/context.h"

namespace quav::daemon {

// The session service's in-process caller: one request (method, path with its query, body or
// none) served by the gateway into a recorder, asking for JSON and saying so of a body; the
// status is 200 unless the handler sent another. Throws only when the request cannot be made.
session::service::RunAsAnswer ServeInProcess(gateway::Gateway& gw, const base::Context& ctx,
                                             const std::string& method, const std::string& path,
                                             const std::optional<std::string>& body);
// session.profiles as the configuration now holds it, in its written form (the keys a listing
// masks are kept: the profile importer writes back what it read), and the revision it was read
// at. Throws the problem the listing reports.
std::pair<std::string, std::string> ProfileTableText(const conf::Config& cfg);

}  // namespace quav::daemon
