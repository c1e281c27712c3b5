// The serving of the account routes at the server's own paths (serve.cc) and the copy-or-server
// read decision (readpath.cc). Serve refuses the host's own routes, answers a few locally while
// signed out, answers a copy route from the copy while its feeds are live and no write of this host
// is missing from it (decide), runs this device's stamps (SessionReads::Stamps) or else a route's
// hook over its request, and passes every other call through to the account server with the path as
// received, its receipt kept by command id and the copy marked behind by the positions its answer
// names (the write marks). The route tables (RouteTables, routetable.cc) are built once by the
// service, which gives them their readers and hooks, before the part serves. readHere is the
// in-process road of the read decision.
//
// Locks: mu_ guards the write marks (written_, blind_, away_) and is held only for their reads and
// writes, a leaf; the tables are read without a lock. None is held across a store transaction, a
// server call or a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/sync_part.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "server/api/routes/server_op.h"

namespace quav::base::http {
class ResponseWriter;
struct Request;
}  // namespace quav::base::http

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::records::service {

// The three tables of the account routes: the copy's readers, the signed-out readers and the
// request hooks, by route key; a route in none of them passes to the server unchanged.
struct RouteTables {
  std::map<std::string, CopyRead, std::less<>> copyReads;
  OpFns signedOut;
  OpFns hooks;
  // The copy sources of each account service (the annotations' sources), in route order.
  std::map<std::string, std::vector<std::string>, std::less<>> copySources;

  // The annotated copy routes without a reader, joined by ", ".
  std::string missingReaders() const;
};

// The write marks as they stand, keyed by login and source (the server, NUL, the token, NUL, the
// source), and by server for away.
struct WriteMarks {
  // The highest feed position a write of this host reached.
  std::map<std::string, int64_t, std::less<>> written;
  // Until when the copy of a source counts as behind after a write that told no position.
  std::map<std::string, base::Time, std::less<>> blind;
  // Until when a server counts as not answering.
  std::map<std::string, base::Time, std::less<>> away;
};

// The account-server port that notes every server that answered (reached): any call that
// returns clears that server's away mark. Every other operation is the real port's, untouched.
std::unique_ptr<port::Server> AnsweringPort(port::Server& real,
                                            std::function<void(std::string_view)> reached);

class Serving {
 public:
  Serving(store::Store& st, const Options& opt, base::TimeSource& clock, RouteTables tables,
          LoginFollow& login, Syncer& sync, Listings& listings, CopyHooks& hooks);
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Answers one call of an account route at the server's own path: refused when it is the host's
  // own, answered locally while signed out where a signed-out reader has it, from the copy when
  // the copy may answer it, else passed through to the account server. body is the request body
  // as read, none for GET or a request without one.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op,
             std::optional<std::string> body);
  // Whether the route key is one only the host itself calls (sign-in and device traffic); the
  // feed routes are refused by their path, not by this.
  static bool HostOwn(std::string_view key);
  // readHere's untyped road: the read decision without waiting for a write.
  Rec readHereRec(const routes::Op& op, Rec request);

  // Throws base::Error "records: no reader for <keys>, which the IDL annotates copy" when a route
  // the table annotates copy has no reader.
  void checkReaders();
  std::string missingReaders() { return tables_.missingReaders(); }

  // A server failure as it is answered: on a host without copies a server that did not answer
  // is records.host_keeps_no_copy; a failure of the server's own as a typed one.
  std::exception_ptr serverErr(std::exception_ptr err) { return serverErrOf(opt_, err); }
  static std::exception_ptr serverErrOf(const Options& opt, std::exception_ptr err);

  // A server answered: its away mark ends (the answering port's note).
  void reached(std::string_view server);

  // ---- test seams ----
  // The route tables; a test puts its own readers in before it serves.
  RouteTables& tables() { return tables_; }
  // The write marks, read in one step.
  WriteMarks writeMarks();
  // Called at each look at the copy's cursor while a read waits for a write.
  void onPolled(std::function<void()> f) { polled_ = std::move(f); }

 private:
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
  // Notes the positions a passed write reached, or a blind time when it names none.
  void wrote(const std::map<std::string, int64_t>& positions, const port::Login& login,
             const routes::Op& op);
  // When the copy of the source last synced for the server, as a wire timestamp.
  std::optional<std::string> staleAt(std::string_view server, std::string_view source);

  store::Store& st_;
  const Options& opt_;
  base::TimeSource& clock_;
  RouteTables tables_;
  LoginFollow& login_;
  Syncer& sync_;
  Listings& listings_;
  CopyHooks& hooks_;

  std::mutex mu_;  // guards written_, blind_ and away_
  std::map<std::string, int64_t, std::less<>> written_;
  std::map<std::string, base::Time, std::less<>> blind_;
  std::map<std::string, base::Time, std::less<>> away_;

  std::function<void()> polled_;  // onPolled
};

// The typed read of a copy route for the service's own callers: the copy when it may answer
// without waiting for a write, else the server; none when the answer is of another type.
template <class Q, class R>
std::shared_ptr<R> readHere(Serving& serving, routes::ServerOp<Q, R> op,
                            std::type_identity_t<Q> request) {
  Rec got = serving.readHereRec(*op, Rec::of(std::move(request)));
  if (got.as<R>() == nullptr) return nullptr;
  return std::static_pointer_cast<R>(got.ptr);
}

// Refuses an answer of another type than the route's (records.wrong_request_type).
[[noreturn]] void answeredAnother();

// readHere for the typed methods of the views: the answer itself, an answer of another type
// refused.
template <class Q, class R>
R readTyped(Serving& serving, routes::ServerOp<Q, R> op, std::type_identity_t<Q> request) {
  std::shared_ptr<R> got = readHere(serving, op, std::move(request));
  if (got == nullptr) answeredAnother();
  return std::move(*got);
}

}  // namespace quav::records::service
