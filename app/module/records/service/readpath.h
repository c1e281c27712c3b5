// What the read decision (readpath.cc) and the route tables (routetable.cc) of the serving part
// (serving_part.h) are made of: a request or result travels through the tables as a Rec, a record
// with its type; a copy route's reader is a CopyRead; the typed adapters through which the copy's
// readers enter the tables check a record's type before they call a typed function, so a reader
// never sees a record of another route. A reader's result may hold records that stand for the
// copy's stored bodies (readStoredOf): its answer carries those bodies as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/records/service/options.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/record.h"

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::records::service {

// A session copy's listing lost its footing while it was read: the read decision reads again.
inline constexpr base::Sentinel ErrSentWhole{"records: the copy was sent whole while it was read"};

// A record and its type; empty when it has no type.
struct Rec {
  Rec() = default;
  Rec(const api::model::RecordDesc* type, std::shared_ptr<void> ptr,
      std::shared_ptr<api::model::StoredTexts> texts = nullptr)
      : type(type), ptr(std::move(ptr)), texts(std::move(texts)) {}

  const api::model::RecordDesc* type = nullptr;
  std::shared_ptr<void> ptr;
  // The records of ptr's tree that stand for stored texts, written in their places; none for
  // most. Such a record holds nothing of its text until the texts are filled in.
  std::shared_ptr<api::model::StoredTexts> texts;

  // The record as an R; null when it is of another type or there is none.
  template <class R>
  R* as() const {
    return type == &R::kDescription ? static_cast<R*>(ptr.get()) : nullptr;
  }
  template <class R>
  static Rec of(R value) {
    return {&R::kDescription, std::make_shared<R>(std::move(value))};
  }
};

// What a copy reader gives: its result when the copy holds the answer (ok).
struct CopyAnswer {
  Rec result;
  bool ok = false;
};

// The reader of one copy route. query throws its failure, which is the read's answer (but for
// ErrSwept of the listings, with which the copy counts as not answering).
struct CopyRead {
  // Reads the copy; stale is set when the feed is not known to be live.
  std::function<CopyAnswer(const port::Login& login, const Rec& request, bool stale)> query;
  // Checks the request before anything is read; throws its refusal.
  std::function<void(const Rec& request)> check;
  // The request's page cursor, "" for none.
  std::function<std::string(const Rec& request)> cursor;
  // Sources that must be live and current besides the route's own.
  std::vector<std::string> also;
  // Answered from what this host keeps, whatever the feeds: queried once, never stamped, no
  // stale answer when the server does not answer.
  bool kept = false;
  // Finishes an answer; fresh says it is a current copy answer. The records of a copy answer
  // that stand for stored texts (Rec::texts) hold nothing of them here.
  std::function<void(const Rec& result, bool fresh)> complete;
  // Reads the route from the server in place of the plain server read.
  std::function<Rec(const port::Login& login, const Rec& request)> server;
};

// What the read decision gives: the value, and the server's bytes when they may be sent as they
// came (a plain server read of a route without a completion).
struct Decided {
  Rec value;
  std::optional<std::string> raw;
};

// The route key of an operation: "chat.ListChats".
std::string routeKey(const routes::Op& op);
// Whether the copy learns from a passed answer of the route with its request (answeredAt), so
// that the request must be read for it.
bool learnsFromRequest(std::string_view key);
// The source a route's copy annotation names: the text before its first "." ("" for none).
std::string_view sourceOf(const routes::Op& op);

// ---- The typed adapters ----

// A typed reader of the copy: the result when the copy holds the answer.
template <class Req, class Res>
using TypedReader = std::function<std::optional<Res>(const port::Login&, const Req&, bool stale)>;

// The query of a typed reader; a request of another type is answered with
// records.records_request_wrong_type.
template <class Req, class Res>
std::function<CopyAnswer(const port::Login&, const Rec&, bool)> readOf(TypedReader<Req, Res> fn) {
  return [fn = std::move(fn)](const port::Login& login, const Rec& req, bool stale) {
    const Req* r = req.as<Req>();
    if (r == nullptr) throw fail::RecordsWrongRequestType();
    std::optional<Res> got = fn(login, *r, stale);
    if (!got) return CopyAnswer{};
    return CopyAnswer{Rec::of(std::move(*got)), true};
  };
}

// A typed reader whose answer stands for its whole text, kept in texts (ListText, listings_part.h);
// null when the copy does not hold the answer.
template <class Req, class Res>
using HeldReader = std::function<std::shared_ptr<Res>(const port::Login&, const Req&, bool stale,
                                                      api::model::StoredTexts& texts)>;

// The query of a held reader: its answer is written as its text, and the read decision reads the
// text into the record before anything changes it (a stamp, a completion), as an in-process read
// (readHere) does. A request of another type is answered with records.records_request_wrong_type.
template <class Req, class Res>
std::function<CopyAnswer(const port::Login&, const Rec&, bool)> readHeldOf(
    HeldReader<Req, Res> fn) {
  return [fn = std::move(fn)](const port::Login& login, const Rec& req, bool stale) {
    const Req* r = req.as<Req>();
    if (r == nullptr) throw fail::RecordsWrongRequestType();
    auto texts = std::make_shared<api::model::StoredTexts>();
    std::shared_ptr<Res> got = fn(login, *r, stale, *texts);
    if (got == nullptr) return CopyAnswer{};
    Rec result{&Res::kDescription, std::move(got)};
    if (!texts->empty()) result.texts = std::move(texts);
    return CopyAnswer{std::move(result), true};
  };
}

// A typed reader whose result may hold records that stand for the copy's stored texts, which it
// keeps in texts (bodyRecord, listings_part.h); never the result itself.
template <class Req, class Res>
using StoredReader = std::function<std::optional<Res>(const port::Login&, const Req&, bool stale,
                                                      api::model::StoredTexts& texts)>;

// The query of a stored reader: its answer is written with the texts in their records' places,
// and an in-process read (readHere) gets them read into the records. A request of another type is
// answered with records.records_request_wrong_type.
template <class Req, class Res>
std::function<CopyAnswer(const port::Login&, const Rec&, bool)> readStoredOf(
    StoredReader<Req, Res> fn) {
  return readHeldOf<Req, Res>(
      [fn = std::move(fn)](const port::Login& login, const Req& req, bool stale,
                           api::model::StoredTexts& texts) -> std::shared_ptr<Res> {
        std::optional<Res> got = fn(login, req, stale, texts);
        if (!got) return nullptr;
        return std::make_shared<Res>(std::move(*got));
      });
}

// A reader of what this host keeps, which needs neither the login nor stale.
template <class Req, class Res>
TypedReader<Req, Res> keptOf(std::function<std::optional<Res>(const Req&)> fn) {
  return [fn = std::move(fn)](const port::Login&, const Req& req, bool) { return fn(req); };
}

// A request check; a request of another type passes.
template <class Req>
std::function<void(const Rec&)> checked(std::function<void(const Req&)> fn) {
  return [fn = std::move(fn)](const Rec& req) {
    if (const Req* r = req.as<Req>()) fn(*r);
  };
}

// The request's cursor; "" for a request of another type.
template <class Req>
std::function<std::string(const Rec&)> paging(std::function<std::string(const Req&)> fn) {
  return [fn = std::move(fn)](const Rec& req) {
    const Req* r = req.as<Req>();
    return r != nullptr ? fn(*r) : std::string();
  };
}

// A completion of present results of its type; anything else is left alone.
template <class Res>
std::function<void(const Rec&, bool)> completed(std::function<void(Res&, bool fresh)> fn) {
  return [fn = std::move(fn)](const Rec& res, bool fresh) {
    if (Res* r = res.as<Res>()) fn(*r, fresh);
  };
}

// A typed operation as a signed-out reader or a hook; a request of another type is refused with
// records.records_request_wrong_type.
template <class Req, class Res>
OpFn Typed(std::function<Res(const Req&)> fn) {
  return [fn = std::move(fn)](const api::model::RecordDesc& type,
                              const void* request) -> std::shared_ptr<void> {
    if (&type != &Req::kDescription || request == nullptr) throw fail::RecordsWrongRequestType();
    return std::make_shared<Res>(fn(*static_cast<const Req*>(request)));
  };
}

}  // namespace quav::records::service
