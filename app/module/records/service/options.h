// What the host gives the records service (Options) and the small ports it fills for it: the
// device link, the owner stores, the personal owner, this host's own sessions, and the operations
// answered here while nobody is signed in or run over a request before it passes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/port/host.h"
#include "app/port/lent.h"
#include "app/port/link.h"
#include "app/port/project.h"
#include "app/port/session.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::api {
struct GetProjectRequest;
struct GetProjectResult;
struct SessionOp;
struct UsageTurn;
}  // namespace quav::api

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::port {
class LinkFeed;
class RepoAccess;
class RequestStamps;
class Server;
}  // namespace quav::port

namespace quav::workboard {
class Board;
}  // namespace quav::workboard

namespace quav::records::service {

// One operation over a request record of type `type`: a signed-out reader answers a new result
// record, a hook the request to send on (a record of the same type; null sends the request as it
// came); either throws its refusal. The shape of the project service's signed-out operations.
using OpFn =
    std::function<std::shared_ptr<void>(const api::model::RecordDesc& type, const void* request)>;
// By route key: the route's service, ".", its operation ("chat.ListChats").
using OpFns = std::map<std::string, OpFn>;

// What the records take of the session module, which the host builds after them: lent once that
// module is built, before any module starts (Module::TakeSessions), and taken back as it closes.
struct SessionReads {
  // What this device writes into a request before it passes, asked before a built-in hook of the
  // route; none: every request passes as the built-ins leave it.
  port::Lent<port::RequestStamps> Stamps;
  port::Lent<port::LocalTurns> Turns;  // none: this device's turns are not in a usage report
  port::Lent<port::OwnSessions> Own;   // none: every session's copy is the account's
};

// What the host gives the service. A duration or count that is zero or negative takes its default
// (the comment after it) when the service is made; of the pointers only Log and Now default.
struct Options {
  port::Server* Server = nullptr;         // the account server; always given on a host
  port::SignedIn* Login = nullptr;        // the account link's login; always given
  port::DeviceLink* Link = nullptr;       // none: no device link reports to the service
  OpFns SignedOut;                        // the routes answered here while nobody is signed in
  port::PersonalOps* Personal = nullptr;  // none: session ops have no signed-out answer
  port::CurrentOwner* Owners = nullptr;   // none: signed-out readers always answer
  workboard::Board* Board = nullptr;      // none: the agents mark is the copy's alone
  // What the session module gives the records (SessionReads), filled in once it is built; none:
  // as each of its faces none.
  const SessionReads* Sessions = nullptr;
  bool Sync = false;                 // this host keeps copies (a resident host, records.sync on)
  bool Resident = false;             // the host runs resident
  base::Duration SyncRefresh{};      // 60 s: how often the syncer looks at the login again
  base::Duration SyncNowCooldown{};  // 5 s: a sync by hand within it only reports the state
  base::Duration InboxRefresh{};     // 30 s: the longest the held inbox counts serve
  base::Duration OrgsRefresh{};      // 60 s: the longest the held organisations serve
  int SearchMax = 0;                 // 50: the most hits of one search
  base::Duration FeedWait{};         // 5 s: the longest a reader waits for a feed to go live
  // Reads records.cache_keep afresh at each call; none on a host that is not resident, where no
  // sweep runs.
  std::function<base::Duration()> CacheKeep;
  base::Duration Timeout{};         // 30 s: a server call of a served request
  base::Duration FreshWait{};       // 2 s: the longest a read waits for this host's own write
  base::log::Logger Log;            // the default discards
  base::TimeSource* Now = nullptr;  // none: the system clock
  // Whether this machine may push to a repository a project is bound to; none: it cannot tell.
  port::RepoAccess* RepoAccess = nullptr;
  base::Duration RepoCheckTimeout{};  // 15 s: the longest a push check of a bind runs
};

}  // namespace quav::records::service
