// The records service: the host's copy of the account's feeds and what is built on it, as the
// parts it owns (service.cc gives each what it needs):
//
//   copy_part.h      the copy's rows and frame application (copy.cc, tables.cc)
//   listings_part.h  the listings over the copy, and the answers a view applies (listings.cc)
//   sweep_part.h     touch stamps, the daily cache sweep and the millisecond clock (sweep.cc)
//   held_part.h      the held answers' five sets and their freshness (held.h, held.cc)
//   sync_part.h      the feed syncer, the sync status and sync now (sync.cc, status.cc)
//   login_part.h     login following and the device link feed (login.cc, notlive.cc)
//   longpoll_part.h  the account long poll over the change marks (longpoll.cc)
//   receipts_part.h  receipted local writes (receipts.cc)
//   hooks_part.h     the copy hooks: writes passed, answers learnt from, request hooks
//   serving_part.h   the account routes served and the read decision (serve.cc, readpath.cc,
//                    routetable.cc, http.h)
//
// and the leaves the parts share: the change marks (marks.h), the session-op wake (opswake.h)
// and the record counts (counts.h). A part reaches an earlier one by reference; what it needs of
// a later one it takes through its Needs, which the service implements.
//
// Locks: the syncer's mutex, the marks', the session-op wake's, the record counts', the copy owner
// mark's, each held-answers set's and the serving part's write marks'; all but the syncer's are
// leaves, and the syncer's is let go before the marks or the counts are taken. None is held across
// a store transaction, a server call or a wait. The store's single writer serialises every write
// transaction. Any task may call any operation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/longpoll_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/memories.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/receipts_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/sync_part.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"

namespace quav::api {
struct GetSessionOpRequest;
struct GetSessionOpResult;
struct GetSyncStatusRequest;
struct GetSyncStatusResult;
struct GetMemoryRequest;
struct GetMemoryResult;
struct GetUsageRequest;
struct GetUsageResult;
struct ListMemoriesRequest;
struct ListMemoriesResult;
struct ListUsageTurnsResult;
struct Memory;
struct SearchMemoriesRequest;
struct SearchMemoriesResult;
struct SearchRequest;
struct SearchResult;
struct SendSessionOpRequest;
struct Skill;
struct SessionOpResult;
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

class Service final : private HeldAnswers::Needs, private Copy::Needs, private Syncer::Needs {
 public:
  Service(store::Store& st, Options opt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service over the store, its route tables built and checked: throws base::Error "records:
  // no reader for <keys>, which the IDL annotates copy" when a route the table annotates copy has
  // no reader (those that wait for their readers aside). Hands the Link the device link's feed.
  static std::unique_ptr<Service> New(store::Store& st, Options opt);
  // The background work: login following, the feed syncer and the cache sweep, until the
  // context ends.
  void Run(const base::Context& ctx);

  // ---- The operations the host's routes and neighbours call ----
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

  // The session op send and read of the personal owner, which this host does not serve yet
  // (pending.cc).
  api::SessionOpResult SendSessionOp(const api::SendSessionOpRequest& req);
  api::GetSessionOpResult GetSessionOp(const api::GetSessionOpRequest& req);

  // ---- Memories, session places, search and usage ----
  // The memory reads through the read decision, and the recall's reads of the copy: the active
  // memories of the ids in their order, those that reach the session's place, and the session's
  // project and subject (memories.cc).
  api::ListMemoriesResult ListMemories(const api::ListMemoriesRequest& req);
  api::GetMemoryResult GetMemory(const api::GetMemoryRequest& req);
  std::vector<api::Memory> ActiveMemories(const std::vector<std::string>& ids);
  std::vector<api::Memory> SessionMemories(const std::string& session, const std::string& subject,
                                           const std::vector<std::string>& ids);
  std::pair<std::string, std::string> SessionPlace(const std::string& session);
  // A session's place in words, and one skill for a hosted agent's instructions (skills.cc).
  Place PlaceText(const std::string& session, const std::string& project,
                  const std::string& subject);
  api::Skill Skill(const base::Context& ctx, const std::string& id);
  // The search of the copy's chat messages and active memories (search.cc).
  api::SearchResult Search(const api::SearchRequest& req);
  api::SearchMemoriesResult SearchMemories(const api::SearchMemoriesRequest& req);
  // The usage report of the pulled turns and this device's own, pulling first when asked
  // (usage.cc).
  api::GetUsageResult GetUsage(const base::Context& ctx, const api::GetUsageRequest& req);
  // Test seam: called as a caller joins the usage pull another started.
  void onUsageJoin(std::function<void()> f) {
    std::lock_guard lock(usageMu_);
    usageJoined_ = std::move(f);
  }

  // ---- The parts ----
  Marks& marks() { return marks_; }           // the change marks
  OpsWake& opsWake() { return ops_; }         // the session-op wake
  HeldAnswers& held() { return held_; }       // the server's answers held
  Sweep& sweep() { return sweep_; }           // touch stamps and the cache sweep
  Listings& listings() { return listings_; }  // reads of the copy, answers applied to it
  Copy& copy() { return copy_; }              // the copy's rows and frames
  Syncer& sync() { return sync_; }            // the feed workers, sync status and sync now
  LoginFollow& login() { return login_; }     // whose the copy is, the device link feed
  Receipts& receipts() { return receipts_; }  // receipted local writes
  CopyHooks& hooks() { return hooks_; }       // what the copy is told and asked
  Serving& serving() { return serving_; }     // the account routes and the read decision
  LongPoll& longPoll() { return poll_; }      // the account long poll

 private:
  // The faces the parts take of the service.
  bool sourceLive(std::string_view server, std::string_view token,
                  std::string_view source) override;
  bool linkUp() override;
  void loginIn(store::Tx& tx, std::string_view token) override;
  port::Login signedIn() override;

  // The options with their Server wrapped in the answering port (serving_part.h).
  Options answering(Options o);
  // The route tables over the operations of this service and its parts (routetable.cc).
  RouteTables tables(const Options& o);

  // ---- Memories, session places, search and usage ----
  // The memory routes' copy readers and the reach of a session's place (memories.cc).
  void memoryReaders(RouteTables& s);
  std::optional<api::ListMemoriesResult> memoriesCopy(const port::Login& login,
                                                      const api::ListMemoriesRequest& req,
                                                      bool stale);
  std::optional<api::GetMemoryResult> oneMemoryCopy(const port::Login& login,
                                                    const api::GetMemoryRequest& req, bool stale);
  bool beyondCopy(const port::Login& login, const api::ListMemoriesRequest& req, bool stale);
  std::function<bool(const api::Memory&)> sessionReach(const std::string& server,
                                                       const std::string& session,
                                                       const std::string& subject);
  // Whether the personal owner is the one this host runs (skills.cc).
  bool homeOwner();
  // The usage pull: one at a time, on a task of its own (usage.cc).
  struct UsagePull;
  void pullUsage(const base::Context& ctx, const port::Login& login);
  void pullUsageNow(const base::Context& ctx, const port::Login& login);
  api::ListUsageTurnsResult usagePage(const base::Context& ctx, const std::string& cursor,
                                      const port::Login& login);
  // Stops the pull in flight and waits for its task.
  void stopUsage();
  std::mutex usageMu_;  // guards usagePull_ and usageTask_, a leaf
  std::shared_ptr<UsagePull> usagePull_;
  std::jthread usageTask_;
  std::function<void()> usageJoined_;  // onUsageJoin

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
  Receipts receipts_;
  CopyHooks hooks_;
  Serving serving_;
  // Last: its watcher of the board is stopped first as the service goes.
  LongPoll poll_;
};

}  // namespace quav::records::service
