// What the records module's builder hands the records service beside the modules: the stamps of
// the requests of this host's sessions, the reads of its own sessions and of its usage turns (the
// session module is built after the records module, so each looks for it when it runs), and the
// live cache_keep reader.
#pragma once

#include <functional>
#include <memory>

#include "app/daemon/assembly.h"
#include "app/module/records/service/options.h"
#include "base/duration.h"

namespace quav::port {
class RequestStamps;
}  // namespace quav::port

namespace quav::daemon {

// The session service's stamps of the requests its sessions write, finding the session module at
// each call: before it exists every request passes on as it came.
std::unique_ptr<port::RequestStamps> RequestStamps(const Assembly& a);
// The records service's view of this host's own sessions, finding the session module at each
// call: before it exists no session is the host's and every read is empty.
std::unique_ptr<port::OwnSessions> OwnSessions(const Assembly& a);
// The session service's usage turns since a time, found at each call; an empty list before the
// session module exists.
std::unique_ptr<port::LocalTurns> LocalTurns(const Assembly& a);
// A reader of records.cache_keep as the configuration holds it at each call, for a resident host
// with a configuration; none otherwise.
std::function<base::Duration()> CacheKeep(bool resident, conf::Config* cfg);

}  // namespace quav::daemon
