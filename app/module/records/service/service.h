// The records service: the host's copy of the account's feeds and what is built on it, as the
// parts it owns (service.cc gives each what it needs). The engine:
//
//   copy_part.h      the copy's rows and frame application (copy.cc, tables.cc)
//   listings_part.h  the listings over the copy, and the answers a view applies (listings.cc)
//   sweep_part.h     touch stamps, the daily cache sweep and the millisecond clock (sweep.cc)
//   held_part.h      the held answers' five sets and their freshness (held.h, held.cc)
//   sync_part.h      the feed syncer, the sync status and sync now (sync.cc, status.cc)
//   login_part.h     login following and the device link feed (login.cc, notlive.cc)
//   longpoll_part.h  the account long poll over the change marks (longpoll.cc)
//   receipts         receipted local writes (hostcontract::Receipts under "records")
//   hooks_part.h     the copy hooks: writes passed, answers learnt from, request hooks
//   serving_part.h   the account routes served and the read decision (serve.cc, readpath.cc,
//                    routetable.cc, http.h)
//
// with the leaves the parts share: the change marks (marks.h), the session-op wake (opswake.h)
// and the record counts (counts.h). An engine part reaches an earlier one by reference; what it
// needs of a later one it takes through its Needs, which the service implements. Over the engine,
// the views, each a family of routes and of what the host's modules read, built over the core of
// what they share (core.h) and entering their readers in the route tables (routetable.cc):
//
//   people_part.h           people, usernames and mentions
//   chats_part.h            the chats, the secretary's chat reads and the chat writes
//   inbox_part.h            the inbox and its unread count
//   voiceflow_part.h        voice and flow frames, marks only, and sessions done
//   accountsettings_part.h  the account's settings, listed and written through
//   sessionops_part.h       session ops and the personal owner's
//   memories_part.h         memories, a session's place and skills, search, usage
//   projects_part.h         projects, subjects, session metas and the board
//   devices_part.h          presence, organisations, the secretary's marks, the device tree
//   copies.h                watched and followed sessions of other devices
//   viewercopy_part.h       the viewer copies the followed sessions fill
//   keptcopy_part.h         the copy routes read from them, and the viewer sweep
//   owncopies_part.h        the copy routes of this host's own sessions
//
// Locks: each part's header says what its own guard. The syncer's is let go before the marks or
// the counts are taken, and every other is a leaf but the session ops' personal_ops_: it is taken
// first and held while one personal op is looked up, checked, recorded by the project service and
// kept, so that two sends of one op id cannot both record it; the session-op wake's is taken
// under it. No other is held across a store transaction, a server call or a wait. The store's
// single writer serialises every write transaction. Any task may call any operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/receipts.h"
#include "app/module/records/service/accountsettings_part.h"
#include "app/module/records/service/chats_part.h"
#include "app/module/records/service/copies.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/core.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/devices_part.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/inbox_part.h"
#include "app/module/records/service/keptcopy_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/longpoll_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/memories_part.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/owncopies_part.h"
#include "app/module/records/service/people_part.h"
#include "app/module/records/service/projects_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sessionops_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/module/records/service/viewercopy_part.h"
#include "app/module/records/service/voiceflow_part.h"
#include "app/port/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"

namespace quav::api {
struct FeedFrame;
struct GetSyncStatusRequest;
struct GetSyncStatusResult;
struct SyncNowRequest;
struct SyncNowResult;
struct WaitAccountRequest;
struct WaitAccountResult;
}  // namespace quav::api

namespace quav::base::http {
class ResponseWriter;
struct Request;
}  // namespace quav::base::http

namespace quav::port {
class LinkFeed;
struct Login;
}  // namespace quav::port

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::records::service {

class Service final : public port::SessionOpSender,
                      private HeldAnswers::Needs,
                      private Copy::Needs,
                      private Syncer::Needs {
 public:
  Service(store::Store& st, Options opt);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service over the store, its route tables built and checked: throws base::Error "records:
  // no reader for <keys>, which the IDL annotates copy" when a route the table annotates copy has
  // no reader (those that wait for their readers aside).
  static std::unique_ptr<Service> New(store::Store& st, Options opt);
  // The background work: login following, the feed syncer, the follower of viewed sessions and
  // the cache sweep, until the context ends.
  void Run(const base::Context& ctx);

  // One call of an account route at the server's own path (Serving::Serve).
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op,
             std::optional<std::string> body) {
    serving_.Serve(w, r, op, std::move(body));
  }
  static bool HostOwn(std::string_view key) { return Serving::HostOwn(key); }
  // The own routes' operations (LongPoll::WaitAccount, Syncer::GetSyncStatus and SyncNow).
  api::WaitAccountResult WaitAccount(const base::Context& ctx, const api::WaitAccountRequest& req);
  api::GetSyncStatusResult GetSyncStatus(const api::GetSyncStatusRequest& req);
  api::SyncNowResult SyncNow(const api::SyncNowRequest& req);
  // The feed the device link reports to.
  port::LinkFeed& linkFeed() { return login_.linkFeed(); }
  // Fires when the copy's session ops may have moved.
  std::shared_ptr<const base::Signal> OpsMoved() { return ops_.next(); }
  const std::string& DeviceID() const { return st_.DeviceID(); }

  // A project's name as the project route answers it here (projectname.cc), which AccountFaces
  // gives the secretary; and a session op served as its route serves it (sendop.cc), the face
  // the session module takes and AccountFaces gives the secretary.
  std::string ProjectName(std::string_view project_id);
  api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override;

  // The parts.
  Marks& marks() { return marks_; }           // the change marks
  OpsWake& opsWake() { return ops_; }         // the session-op wake
  HeldAnswers& held() { return held_; }       // the server's answers held
  Sweep& sweep() { return sweep_; }           // touch stamps and the cache sweep
  Listings& listings() { return listings_; }  // reads of the copy, answers applied to it
  Copy& copy() { return copy_; }              // the copy's rows and frames
  Syncer& sync() { return sync_; }            // the feed workers, sync status and sync now
  LoginFollow& login() { return login_; }     // whose the copy is, the device link feed
  const hostcontract::Receipts& receipts() { return receipts_; }  // receipted local writes
  CopyHooks& hooks() { return hooks_; }                           // what the copy is told and asked
  Serving& serving() { return serving_; }    // the account routes and the read decision
  People& people() { return people_; }       // the people table, usernames and mentions
  Chats& chats() { return chats_; }          // the chat reads and writes
  Inbox& inbox() { return inbox_; }          // the inbox and its unread count
  VoiceFlow& voiceFlow() { return voice_; }  // voice and flow frames, sessions done
  AccountSettings& accountSettings() { return settings_; }  // the account's settings
  SessionOps& sessionOps() { return session_ops_; }         // session ops and the ops loop's
  Memories& memories() { return memories_; }  // memories, places, skills, search and usage
  Projects& projects() { return projects_; }  // projects, subjects, session metas, the board
  Devices& devices() { return devices_; }     // presence, organisations, marks, the device tree
  Watched& watched() { return watched_; }     // the watched sessions of other devices
  Copies& copies() { return copies_; }        // the followed sessions and their stream
  ViewerCopies& viewerCopies() { return viewer_; }  // what is kept of the followed sessions
  KeptCopies& keptCopies() { return kept_; }        // the copy routes' reads of it, its sweep
  OwnCopies& ownCopies() { return own_; }           // the copy routes of this host's sessions
  LongPoll& longPoll() { return poll_; }            // the account long poll

 private:
  // The faces the parts take of the service.
  bool sourceLive(std::string_view server, std::string_view token,
                  std::string_view source) override;
  bool linkUp() override;
  void loginIn(store::Tx& tx, std::string_view token) override;
  port::Login signedIn() override;
  void marksFrame(std::string_view server, std::string_view token, std::string_view source,
                  const api::FeedFrame& frame) override;
  std::optional<std::string> voiceAt() override;
  void sessionsRemoved(const std::vector<std::string>& sessions, bool reset) override;

  // The options with their Server wrapped in the answering port (serving_part.h).
  Options answering(Options o);
  // The route tables over the operations of this service and its parts (routetable.cc).
  RouteTables tables(const Options& o);

  store::Store& st_;
  // The account-server port that notes which servers answer; made before the options, whose
  // Server it wraps.
  std::unique_ptr<port::Server> answering_;
  const Options opt_;
  base::TimeSource& clock_;
  Marks marks_;
  OpsWake ops_;
  RecordCounts counts_;
  HeldAnswers held_;
  Sweep sweep_;
  Listings listings_;
  Copy copy_;
  Syncer sync_;
  LoginFollow login_;
  const hostcontract::Receipts receipts_;
  CopyHooks hooks_;
  // The views, over the core of what they share (core.h); before serving_, whose tables hold
  // their readers.
  Core core_;
  People people_;
  Chats chats_;
  Inbox inbox_;
  VoiceFlow voice_;
  AccountSettings settings_;
  SessionOps session_ops_;
  Memories memories_;
  Projects projects_;
  Devices devices_;
  Watched watched_;
  // The keeper of the followed sessions' frames; before copies_, which keeps it.
  ViewerCopies viewer_;
  KeptCopies kept_;
  OwnCopies own_;
  Serving serving_;
  Copies copies_;
  // Last: its watcher of the board is stopped first as the service goes.
  LongPoll poll_;
};

}  // namespace quav::records::service
