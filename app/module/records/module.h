// The records module as the host holds it: the store's records steps migrated, the records
// service (the copy engine), one handler for each account route service the host answers at the
// server's own paths, the handler of its own routes under /records/v1/, and one task that runs
// the service's background work (login following, feed syncing, the cache sweep) from Start to
// Close.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/background/background.h"
#include "app/module/records/service/accountfaces.h"
#include "app/module/records/service/hostfaces.h"
#include "app/module/records/service/service.h"
#include "app/module/records/service/sessionfaces.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::port {
class RepoAccess;
}  // namespace quav::port

namespace quav::routes {
struct Service;
}  // namespace quav::routes

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::records {

struct Module {
  // The push check the builder made for the service's options and handed it here; declared
  // first, so that it goes after the service and everything over it.
  std::shared_ptr<port::RepoAccess> RepoAccess;
  // What the service takes of the session module; before the service, which reads it.
  service::SessionReads FromSessions;
  std::unique_ptr<service::Service> Service;
  // The account's settings, inbox and chats as the modules that read them see them.
  std::unique_ptr<service::AccountFaces> Faces;
  // The account copy as the host's own answers read it.
  std::unique_ptr<service::HostFaces> Host;
  // The session ops, this device's session work and the sessions' places as the session
  // service, the memory source and the sessions' preamble see them.
  std::unique_ptr<service::SessionFaces> Sessions;
  // The module's own routes.
  std::shared_ptr<base::http::Handler> Handler;
  // One handler per account route service answered here, by the service's name.
  std::map<std::string, std::shared_ptr<base::http::Handler>> Handlers;
  // Those route services, in the route table's order: every account service but "admin".
  std::vector<const routes::Service*> Services;
  // The session module's faces, lent once it is built and before Start, until its lender takes
  // them back.
  void TakeSessions(port::RequestStamps* stamps, port::LocalTurns* turns, port::OwnSessions* own,
                    port::Lender& from);
  // The device link the copy's feed goes to (the service's options' Link); none: no link reports
  // to the copy.
  port::DeviceLink* Link = nullptr;
  // Hands the link the copy's feed, once every module is built and before any starts.
  void FollowLink();
  // Starts the background work, once.
  void Start();
  // Takes the feed back from the link, then ends the background work and returns once it has
  // ended; before Start, there is none. Idempotent.
  void Close();

  // The background work; declared last, so that a module dropped without Close ends it before the
  // service goes.
  background::Task task;
};

// Migrates the store under "records", builds the service and the handlers; nothing runs until
// Start, and the link reports to the copy only from FollowLink. repos is what opt.RepoAccess points
// at when the caller made it for this module: the module holds it for as long as it lives. Throws
// what the migration or the service's construction throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            std::shared_ptr<port::RepoAccess> repos = nullptr);

}  // namespace quav::records
