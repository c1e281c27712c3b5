// The records service: the host's copy of the account's feeds and what is built on it.
//
// The copy lives in the owner's store in the tables records_* (app/dbschema/records). A feed
// frame is applied whole in one write transaction (applyFrame); once it has committed, the
// change marks move by what its feed kinds name (server/pkg/feedkinds), which wakes the long
// polls waiting on them (WaitAccount), and the session-op wake fires for the session feed. The
// copy belongs to one account on one server: signedIn hands it over when another signs in, and
// every transaction that applies server data checks first that its login is still the current
// one (loginIn). The device link hands its "devices" feed in through linkFeed. Readers list the
// copy through the listings of copy.cc; the cache sweep (cachekeep.cc) drops what nobody looked
// at for long and records which lists lost records, so that those are read from the server.
//
// The account routes land in Serve at the server's own paths: the host's own routes are
// refused, signed out a few have local readers, a copy route is answered by the copy while its
// feeds are live and no write of this host is missing from it (the read decision), and every
// other call passes through to the account server with the path as received, its receipt kept
// by command id and the copy marked behind by the positions its answer names.
//
// Files: tables.cc (the copy's rows, drops and owner), copy.cc (frame application and
// listings), facts.h (what a body gives its row, merge rules), marks.h (change marks and the
// long poll), opswake.h, login.cc (login following, the link feed, receipted writes),
// notlive.cc (presence), cachekeep.cc (touch stamps and the sweep), held.h (held answers),
// sync.h (the feed syncer: sync.cc; its status and sync now: status.cc), readpath.h (serving:
// serve.cc, readpath.cc the read decision, routetable.cc, copyhooks.cc, http.h, pending.cc).
//
// Locks: the syncer's mutex, the marks', the session-op wake's, the copy owner mark's and each
// held-answers set's; all but the syncer's are leaves, and the syncer's is let go before the
// marks are taken. None is held across a store transaction, a server call or a wait. The store's
// single writer serialises every write transaction. Any task may call any operation. With a work
// board, the first long poll starts one thread that turns the board's agents changes into a wake
// of every long poll, so that a waiter waits on one signal; it ends with the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/held.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "server/api/model/codec.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::api {
struct FeedFrame;
struct GetSessionOpRequest;
struct GetSessionOpResult;
struct SendSessionOpRequest;
struct SessionOpResult;
struct GetSyncStatusRequest;
struct GetSyncStatusResult;
struct GetUsageRequest;
struct GetUsageResult;
struct HeldRequest;
struct MemberPresence;
struct Message;
struct SearchMemoriesRequest;
struct SearchMemoriesResult;
struct SearchRequest;
struct SearchResult;
struct SyncNowRequest;
struct SyncNowResult;
struct SyncedOrg;
struct Turn;
struct UsageTurn;
struct WaitAccountRequest;
struct WaitAccountResult;
}  // namespace quav::api

namespace quav::port {
struct Login;
class LinkFeed;
class Server;
class LinkLogin;
}  // namespace quav::port

namespace quav::workboard {
class Board;
}

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::base::http {
class ResponseWriter;
struct Request;
}  // namespace quav::base::http

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::records::service {

class Syncer;

inline constexpr base::Sentinel ErrLoginChanged{
    "records: the login this was for is no longer this host's"};
inline constexpr base::Sentinel ErrSwept{"records: the cache sweep dropped some of this list"};
// A session copy's listing lost its footing while it was read: the read decision reads again.
inline constexpr base::Sentinel ErrSentWhole{"records: the copy was sent whole while it was read"};

// A point in a listing ordered by sort, then key, both descending. Its cursor is "copy:", the
// sort in decimal, ":" and the key; the next page begins after it.
struct At {
  int64_t sort = 0;
  std::string key;
  std::string cursor() const;
};

// A page of a listing: the bodies, and where the next page begins when there is one.
struct Page {
  std::vector<std::string> bodies;
  std::optional<At> next;
};

// A chat's or topic's message window as a request gives it, its defaults applied.
struct Window {
  int limit = 0;
  bool latest = false;
  int64_t before = 0;
};

// What a day's sweep dropped, and the failure that ended it early, if any.
struct Swept {
  int64_t records = 0;
  std::exception_ptr error;
};

// A change made to the copy by a view in a transaction of the copy's own, given the source's
// cursor.
using CopyChange = std::function<void(store::Tx& tx, int64_t cursor)>;

struct Serving;
struct Rec;
struct CopyRead;
struct CopyAnswer;
struct Decided;

class Service {
 public:
  Service(store::Store& st, Options opt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Account-route serving (serve.cc, routetable.cc) ----

  // The service over the store, its route tables built and checked: throws base::Error "records:
  // no reader for <keys>, which the IDL annotates copy" when a route the table annotates copy has
  // no reader (those that wait for their readers aside). Hands the Link the device link's feed.
  static std::unique_ptr<Service> New(store::Store& st, Options opt);
  // Answers one call of an account route at the server's own path: refused when it is the host's
  // own, answered locally while signed out where a signed-out reader has it, from the copy when
  // the copy may answer it, else passed through to the account server. body is the request body
  // as read, none for GET or a request without one.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op,
             std::optional<std::string> body);
  // Whether the route key is one only the host itself calls (sign-in and device traffic); the
  // feed routes are refused by their path, not by this.
  static bool HostOwn(std::string_view key);

  // ---- Copy hooks (copyhooks.cc) ----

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
  // The hook of devices.DisconnectDevice: refuses to disconnect this very host.
  std::shared_ptr<void> NotThisHost(const api::model::RecordDesc& type, const void* request);
  // The hook of sessions.SendSessionOp: gives a request without an op id the id made from the
  // account and the command id.
  std::shared_ptr<void> OpID(const api::model::RecordDesc& type, const void* request);

  // readHere's untyped road (readpath.h): the read decision without waiting for a write.
  Rec readHereRec(std::string_view key, Rec request);

  // ---- Session ops while signed out (pending.cc) ----

  // The session op send and read of the personal owner, which this host does not serve yet.
  api::SessionOpResult SendSessionOp(const api::SendSessionOpRequest& req);
  api::GetSessionOpResult GetSessionOp(const api::GetSessionOpRequest& req);

  // ---- Frame application and the copy's rows (copy.cc, tables.cc) ----

  // Applies one frame of a feed, whole, in one write transaction, for the login of that server
  // and token; then moves the marks. Throws ErrLoginChanged when that login is no longer the
  // current one, and any store failure, with nothing changed.
  void applyFrame(std::string_view server, std::string_view token, std::string_view source,
                  const api::FeedFrame& frame);

  // The operations of one write transaction (their failures are the store's).
  static void dropRecord(store::Tx& tx, std::string_view server, std::string_view source,
                         std::string_view kind, std::string_view key);
  static std::string parentOf(store::Tx& tx, std::string_view server, std::string_view source,
                              std::string_view kind, std::string_view key);
  // Writes the record unless its kind's merge rule keeps the stored one; whether it wrote.
  static bool putNewer(store::Tx& tx, std::string_view server, std::string_view source,
                       std::string_view kind, std::string_view key, std::string_view body,
                       int64_t seq, int64_t now_ms);
  static void putRecord(store::Tx& tx, std::string_view server, std::string_view source,
                        std::string_view kind, std::string_view key, std::string_view body,
                        int64_t seq, int64_t now_ms);
  // Drops a source's copy; the empty server drops the whole copy.
  static void dropCopy(store::Tx& tx, std::string_view server, std::string_view source);
  static void dropOtherServers(store::Tx& tx, std::string_view server);
  static void dropViewerCopy(store::Tx& tx, std::string_view server, std::string_view session);
  // Whether the copy holds anything of a server other than this one (of any, for the empty
  // server); false when the read fails.
  bool copyHolds(std::string_view server);
  // Hands the copy to the login's account: drops it whole when it was another's.
  static void takeCopies(store::Tx& tx, const port::Login& login);
  // The feed's applied cursor (0 when none) and the resume token of its full read (empty when
  // none).
  int64_t cursor(std::string_view server, std::string_view source);
  std::string resumeOf(std::string_view server, std::string_view source);

  // ---- Listings (copy.cc) ----

  std::optional<std::string> record(std::string_view server, std::string_view source,
                                    std::string_view kind, std::string_view key);
  std::vector<std::string> records(std::string_view server, std::string_view source,
                                   std::string_view kind, std::string_view parent, bool ascending);
  // A keyset page, newest first; cond (may be empty) with its arguments narrows the list.
  Page page(std::string_view server, std::string_view source, std::string_view kind,
            std::string_view parent, std::string_view cond, const std::vector<store::Arg>& args,
            const std::optional<At>& at, int limit);
  // The position of a listing cursor; nothing for none. Refuses another listing's cursor with
  // records.cursor_not_from_listing.
  static std::optional<At> atCursor(const std::optional<std::string>& cursor);
  static Window pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                       std::optional<int64_t> before);
  std::vector<std::string> pagedRecords(std::string_view server, std::string_view source,
                                        std::string_view kind, std::string_view parent,
                                        const Window& window, int64_t after);
  std::vector<api::SyncedOrg> copiedOrgs(std::string_view server);
  std::optional<std::string> orgID(std::string_view server, std::string_view slug);
  std::optional<base::Time> syncedAt(std::string_view server, std::string_view source);
  // Applies a server's answer to the copy of a source that has a cursor; whether it did.
  bool answer(std::string_view server, std::string_view source, const CopyChange& change);
  // answer for the chat source, moving the chats group.
  void through(std::string_view server, const CopyChange& change);
  template <class R>
  static void putJSON(store::Tx& tx, std::string_view server, std::string_view kind,
                      std::string_view key, const R& value, int64_t seq, int64_t now_ms) {
    putRecord(tx, server, "chat", kind, key, api::ToJSON(value), seq, now_ms);
  }

  // ---- Marks and the long poll (marks.cc) ----

  Marks& marks() { return marks_; }
  OpsWake& opsWake() { return ops_; }
  // Fires when the copy's session ops may have moved.
  std::shared_ptr<const base::Signal> OpsMoved() { return ops_.next(); }
  std::shared_ptr<const base::Signal> MarksChanged() { return marks_.MarksChanged(); }
  // Waits until a held mark moves (25 s at most by default), then answers what moved.
  api::WaitAccountResult WaitAccount(const base::Context& ctx, const api::WaitAccountRequest& req);

  // ---- Login following (login.cc, notlive.cc) ----

  // The current login, the copy handed to its account first; CurrentLogin's failure while
  // signed out.
  port::Login signedIn();
  // Inside a transaction that applies server data: ErrLoginChanged unless the current login
  // still has that token; the copy is then its account's.
  void loginIn(store::Tx& tx, std::string_view token);
  // The background work: login following, the feed syncer and the cache sweep, until the
  // context ends.
  void Run(const base::Context& ctx);
  void followLogin(const base::Context& ctx);
  // The feed the device link reports to.
  port::LinkFeed& linkFeed() { return *link_feed_; }
  bool linkUp() const { return link_up_.load(); }
  const std::string& DeviceID() const { return st_.DeviceID(); }
  // The count of writes passed through to the account server so far.
  int64_t writes() const { return writes_.load(); }

  // A receipted local write under "records": the action's result is stored with the receipt and
  // replayed for the same request; whether it was replayed.
  template <class Req, class Res>
  bool write(std::string_view command_id, const Req& req, Res& result,
             const std::function<Res(store::Tx&)>& action) {
    std::string stored;
    const bool replayed = writeReceipt(command_id, api::ToJSON(req), stored,
                                       [&](store::Tx& tx) { return api::ToJSON(action(tx)); });
    result = readStored<Res>(stored);
    return replayed;
  }
  // The stored result of a receipted write, when there is one.
  template <class Req, class Res>
  bool peek(std::string_view command_id, const Req& req, Res& result) {
    std::string stored;
    if (!peekReceipt(command_id, api::ToJSON(req), stored)) return false;
    result = readStored<Res>(stored);
    return true;
  }

  // The presence of the account's members by account id, as held for the current login.
  std::map<std::string, api::MemberPresence> presence();
  // Those of the ids, in their order, whose secretary is offline or off.
  std::vector<std::string> notLive(const std::vector<std::string>& ids);

  // ---- The feed syncer, sync status and sync now (sync.cc, status.cc) ----

  // The syncer's task: one feed worker a followed source for the current login, reconciled
  // every SyncRefresh and at each nudge; returns when the context ends, its workers stopped. At
  // once on a host that keeps no copies.
  void RunSync(const base::Context& ctx);
  // Whether the source's worker serves that server and token and is live.
  bool sourceLive(std::string_view server, std::string_view token, std::string_view source);
  // Whether the source is live for the login, waiting for it at most FeedWait counted from when
  // reading of the source began (the first reader's asking, or its worker's start).
  bool readLive(std::string_view source, const port::Login& login);
  // Has the syncer reconcile now; a nudge while one is pending is dropped. Never blocks.
  void nudgeSync();
  // After every transaction that changed the copy's contents: the record counts are stale.
  void syncMoved();
  // Fires at the next change of any source's live state or last error, or of why syncing is
  // off.
  std::shared_ptr<const base::Signal> SyncChanged();
  // The board's agents signal; none without a board.
  std::shared_ptr<const base::Signal> AgentsChanged();
  api::GetSyncStatusResult GetSyncStatus(const api::GetSyncStatusRequest& req);
  // Retries every source that is not live and waits a bounded time for the copy to be current;
  // callers during a run share it, callers within the cooldown after one get the status.
  api::SyncNowResult SyncNow(const api::SyncNowRequest& req);
  // ---- Held answers (held.cc) ----

  // Whether a held answer may be served now for the login: while the feed its ender names is
  // live (the link's connection for "link", else that source's worker for the login), or else
  // while less than its bound has passed since its read began.
  bool holds(const heldAnswer& a, const port::Login& login);
  // The steady reading of the service's clock, that held answers are timed on.
  base::Instant steadyNow();
  // The five sets: the inbox counts ("summary"); the organisations ("orgs") and each one's
  // presence ("presence " and its slug); the members' presence merged over the organisations
  // ("presence", keeping its last answer); the settings listings by source; the account's
  // secretary, named by the marks it was read at.
  answers& unreadAnswers() { return unread_; }
  answers& orgsAnswers() { return orgs_; }
  answers& presAnswers() { return pres_; }
  answers& accountAnswers() { return account_; }
  answers& accountSecAnswers() { return account_sec_; }

  // ---- The views this host does not serve yet (pending.cc) ----

  // Each is refused UNAVAILABLE, naming its operation.
  api::SearchResult Search(const api::SearchRequest& req);
  api::SearchMemoriesResult SearchMemories(const api::SearchMemoriesRequest& req);
  api::GetUsageResult GetUsage(const base::Context& ctx, const api::GetUsageRequest& req);

  // ---- Touch stamps and the cache sweep (cachekeep.cc) ----

  int64_t nowMs();
  // Stamps the rows as shown, each at most once a day; a failure is ignored.
  void touch(const std::vector<int64_t>& rowids);
  static bool listSwept(store::Tx& tx, std::string_view server, std::string_view source,
                        std::string_view kind, std::string_view parent);
  // Drops the chats nobody touched within keep, with their messages and topics.
  Swept SweepCache(base::Duration keep);
  void RunCacheSweep(const base::Context& ctx);

 private:
  class Feed;
  friend class ServingPeer;  // tests

  // ---- Serving (serve.cc, readpath.cc, routetable.cc, copyhooks.cc) ----

  // The options with the route tables built from them and their Server wrapped in answering.
  Options serving(Options o);
  void tables(const Options& o);
  // The annotated copy routes without a reader, joined by ", " (those that wait for their
  // readers left out unless all are asked for); New refuses a service that has any.
  std::string missingReaders(bool skip_awaited);
  void checkReaders();
  void pass(base::http::ResponseWriter& w, base::http::Request& r,
            const std::optional<std::string>& body, const routes::Op& op, const port::Login& login,
            const std::optional<std::string>& key_body);
  Decided decide(const base::Context& ctx, const Rec& request, bool wait, const routes::Op& op,
                 const CopyRead& read, const port::Login& login);
  Decided decideOnce(const base::Context& ctx, const Rec& request, bool wait, const routes::Op& op,
                     const CopyRead& read, const port::Login& login);
  CopyAnswer copyFirst(const Rec& request, bool wait, const routes::Op& op, const CopyRead& read,
                       const port::Login& login);
  CopyAnswer copyStale(const Rec& request, const routes::Op& op, const CopyRead& read,
                       const port::Login& login);
  CopyAnswer copied(CopyAnswer got, bool stale, const routes::Op& op, const CopyRead& read,
                    const port::Login& login);
  Decided serverRead(const base::Context& ctx, const Rec& request, const routes::Op& op,
                     const port::Login& login);
  // Whether the copy of the source is behind this host's writes for the login: behind waits up
  // to FreshWait for the copy to catch up, behindNow never waits and trusts a copy while the
  // server is away.
  bool behind(std::string_view source, const port::Login& login);
  bool behindNow(std::string_view source, const port::Login& login);
  bool awayNow(std::string_view server);
  void markAway(std::string_view server);
  void reached(std::string_view server);
  // Notes the positions a passed write reached, or a blind time when it names none.
  void wrote(const std::map<std::string, int64_t>& positions, const port::Login& login,
             const routes::Op& op);
  // A server failure as it is answered: on a host without copies a server that did not answer
  // is records.host_keeps_no_copy; a failure of the server's own as a typed one.
  std::exception_ptr serverErr(std::exception_ptr err);
  std::string answeredAt(const Rec& request, std::string body, int64_t asked, const routes::Op& op);
  // When the copy of the source last synced for the server, as a wire timestamp.
  std::optional<std::string> staleAt(std::string_view server, std::string_view source);
  friend class Syncer;

  bool writeReceipt(std::string_view command_id, std::string payload, std::string& stored,
                    const std::function<std::string(store::Tx&)>& action);
  bool peekReceipt(std::string_view command_id, std::string payload, std::string& stored);
  template <class Res>
  static Res readStored(const std::string& stored) {
    try {
      return api::FromJSON<Res>(stored);
    } catch (const base::Error&) {
      throwUnreadable(std::current_exception());
    }
  }
  [[noreturn]] static void throwUnreadable(std::exception_ptr cause);
  // The rows a read showed, stamped when older than a day.
  struct Shown {
    int64_t threshold = 0;
    std::vector<int64_t> rowids;
    void add(int64_t rowid, int64_t touched_at) {
      if (touched_at < threshold) rowids.push_back(rowid);
    }
  };
  Shown shown();
  static void sweptCheck(store::Tx& tx, std::string_view server, std::string_view source,
                         std::string_view kind, std::string_view parent);
  static void markPeopleStale(store::Tx& tx, std::string_view server);
  // Has the board's agents wake the long polls, from the first one on.
  void watchBoard();
  void peopleMoved(std::string_view server);

  store::Store& st_;
  // The route tables, the answering port and the marks of this host's writes and of a server
  // not answering (readpath.h); made before the options, whose Server it wraps.
  struct DropServing {
    void operator()(Serving* s) const;
  };
  static Serving* makeServing();
  std::unique_ptr<Serving, DropServing> serving_{makeServing()};
  const Options opt_;
  base::TimeSource& clock_;
  Marks marks_;
  OpsWake ops_;
  // The server and account id the copy was last handed to, in memory.
  class OwnerMark {
   public:
    bool is(const port::Login& login);
    void set(std::string server, std::string account);

   private:
    std::mutex mu_;  // guards server_ and account_
    std::string server_;
    std::string account_;
  } owner_;
  std::atomic<bool> link_up_{false};
  // The held answers (held.h); each set has its own lock.
  answers unread_;
  answers orgs_;
  answers pres_{answers::KeepLast};
  answers account_;
  answers account_sec_;
  // The writes this host passed through to the account server; a feed worker reading its source
  // from the start compares it to tell that one happened meanwhile.
  std::atomic<int64_t> writes_{0};
  std::unique_ptr<port::LinkFeed> link_feed_;  // a Feed
  std::unique_ptr<Syncer> sync_;               // sync.h
  // The one watcher of the board's agents for every long poll, started by the first; stopped
  // first as the service goes.
  std::once_flag board_watch_once_;
  std::jthread board_watch_;
};

}  // namespace quav::records::service
