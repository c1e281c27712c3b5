// Joining a resident host from a command: read the host's token beside its socket, take a lease
// so that the host stays while the command works, and hand back a client whose every request
// carries the host's current token. A keeper holds the lease and takes a new one when the host
// goes and comes back (a restart, an update, an owner switch), until it is released.
//
//   auto [c, release] = daemon::Join(ctx, socket, "/-/lease");
//   ... c.DoJSON(...) ...
//   release();
//
// A lease refused busy (503 or 429 with Retry-After) is asked again, with pauses from 100 ms
// doubling on the caller's clock, before ErrHostBusy: a busy host is never read as no host, so
// nothing starts a second host beside it. The keeper rejoins a restarted host with pauses from 250
// ms doubling to 5 s, and the token file is read again for every request.
#pragma once

#include <functional>
#include <string>

#include "app/pkg/client/client.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::daemon {

// Every failure of Join but a busy host's is of this kind, its text followed by ": " and the
// cause's text: nothing listens, the token cannot be read, or the host refused the lease.
inline constexpr base::Sentinel ErrNoHostAnswers{"daemon: no host answers on the socket"};
// A host answers on the socket but stayed too busy to grant the lease (client::ErrBusy) however
// often it was asked: it runs, so no other host is to be started for it. Its text is followed by
// ": " and the last refusal's text.
inline constexpr base::Sentinel ErrHostBusy{"daemon: the host on the socket is busy"};

// The lease path every front end holds.
inline constexpr char kLeasePath[] = "/-/lease";

// The token file beside a socket.
std::string TokenPath(const std::string& socket);

// Ends the lease and returns once its keeper has stopped. Safe from any thread, any number of
// times: a later call returns at once, or waits while the first runs.
using Release = std::function<void()>;

struct Joined {
  client::Client client;
  Release release;
};

// Takes a lease on the host at the socket under ctx (its deadline bounds each answer of the host,
// else 10 s). A host too busy to grant it is asked again, a few times within about 1.5 s on ctx's
// clock. The keeper's back-off waits and its tries' 10 s limits run on ctx's clock, but nothing
// else of ctx: its end does not end the lease. That clock must outlive the release. The client
// stays usable after the release. Throws an error of kind ErrHostBusy or ErrNoHostAnswers.
Joined Join(const base::Context& ctx, const std::string& socket, const std::string& lease_path);

}  // namespace quav::daemon
