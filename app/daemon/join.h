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
// doubling on the caller's clock; a host still busy then is joined without one, its keeper
// asking for it as it does after a restart: a busy host is never read as no host, so nothing
// starts a second host beside it, and a host that holds as many clients as it keeps has clients
// enough not to leave meanwhile. The keeper rejoins a restarted host with pauses from 250 ms
// doubling to 5 s, and the token file is read again for every request.
#pragma once

#include <functional>
#include <string>

#include "app/pkg/client/client.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::daemon {

// Every failure of Join is of this kind, its text followed by ": " and the cause's text:
// nothing listens, the token cannot be read, or the host refused the lease otherwise than busy.
inline constexpr base::Sentinel ErrNoHostAnswers{"daemon: no host answers on the socket"};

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
  // Whether the lease was granted as the host was joined; a busy host's comes later, if at all.
  bool leased = true;
};

// Takes a lease on the host at the socket under ctx (its deadline bounds each answer of the host,
// else 10 s). A host too busy to grant it is asked again, a few times within about 1.5 s on ctx's
// clock (fewer when ctx ends), and then joined without it. The keeper's back-off waits and its
// tries' 10 s limits run on ctx's clock, but nothing else of ctx: its end does not end the lease.
// That clock must outlive the release. The client stays usable after the release. Throws an
// error of kind ErrNoHostAnswers.
Joined Join(const base::Context& ctx, const std::string& socket, const std::string& lease_path);

}  // namespace quav::daemon
