// The copy hooks (copyhooks.cc): the small operations through which the serving path and other
// modules tell the copy engine what happened or ask it about the copy: whether a feed is live, how
// far a feed's copy is and whether it was ever copied, that a write passed to the server (Wrote),
// that a server's answer came back (Answered, answeredAt: what the copy learns from it), and the
// two request hooks of the route table (NotThisHost, OpID).
//
// Locks: none of its own; the leaves of the parts it tells (the held sets', the marks', the op
// wake's) one at a time, and the syncer's through its own calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/sync_part.h"
#include "base/clock.h"

namespace quav::api {
struct SessionOp;
}  // namespace quav::api

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::records::service {

class CopyHooks {
 public:
  CopyHooks(store::Store& st, const Options& opt, Copy& copy, Listings& listings, Syncer& sync,
            LoginFollow& login, HeldAnswers& held, Marks& marks, OpsWake& ops);
  CopyHooks(const CopyHooks&) = delete;
  CopyHooks& operator=(const CopyHooks&) = delete;

  // Whether that source's feed is live for that server and token.
  bool CopyLive(std::string_view server, std::string_view token, std::string_view source);
  // The applied feed cursor of that server and source; 0 when none or unreadable.
  int64_t CopyCursor(std::string_view server, std::string_view source);
  // Whether that source has ever been copied for that server.
  bool CopyHeld(std::string_view server, std::string_view source);
  // Drops the held organisations, nudges the feed syncer and wakes the session-op watchers.
  void CopyWake();
  // A write route passed to the server: counts it and drops what it may have changed.
  void Wrote(const routes::Op& op);
  // Lets the copy learn from a server's answer to the route (request: a record of the route's
  // request type, or null); gives the body to send on.
  std::string Answered(const routes::Op& op, const void* request, std::string body);
  // Answered with the request as a record (none when it was not read) and the viewer copies the
  // request asked for (asked).
  std::string answeredAt(const Rec& request, std::string body, int64_t asked, const routes::Op& op);
  // The hook of devices.DisconnectDevice: refuses to disconnect this very host.
  std::shared_ptr<void> NotThisHost(const api::model::RecordDesc& type, const void* request);
  // The hook of sessions.SendSessionOp: gives a request without an op id the id made from the
  // account and the command id.
  std::shared_ptr<void> OpID(const api::model::RecordDesc& type, const void* request);

  // Told the op of a sent op's answer, with the login's server and token (the service's
  // opThrough); none learns nothing from it.
  std::function<void(std::string_view server, std::string_view token,
                     const std::shared_ptr<api::SessionOp>& op)>
      opAnswered;
  // The viewer copies' part in the session copy routes (the service's); none keeps nothing:
  // the asked count of a request (how often its session's copy was sent whole), whether a list
  // request's session was sent whole since that count, and what a server answer keeps.
  std::function<int64_t(const Rec& request)> askedOf;
  std::function<bool(const Rec& request, int64_t asked)> sentWholeSince;
  std::function<std::string(std::string_view key, const Rec& request, std::string body,
                            int64_t asked)>
      sessionCopyAnswered;
  int64_t asked(const Rec& request) { return askedOf ? askedOf(request) : 0; }

 private:
  base::TimeSource& clock();

  store::Store& st_;
  const Options& opt_;
  Copy& copy_;
  Listings& listings_;
  Syncer& sync_;
  LoginFollow& login_;
  HeldAnswers& held_;
  Marks& marks_;
  OpsWake& ops_;
};

}  // namespace quav::records::service
