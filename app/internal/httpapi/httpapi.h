// The small framework with which every module of the host answers its operations on the local
// API: request bodies read into records under a size limit, single query values, result records
// answered as JSON, every failure answered as the error envelope with its HTTP status and a new
// request id (and logged as a refusal), and server-sent event streams.
//
// A handler for one operation typically reads:
//
//   api::GetSessionRequest req;
//   if (!httpapi::DecodeUpTo(w, r, &req, 4 << 20)) return;  // refused and answered already
//   httpapi::Answer(w, [&] { return service.GetSession(r.context, req); });
//
// Nothing here keeps state per request; every function may run on many threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "base/http.h"
#include "base/log.h"
#include "server/api/model/record.h"

namespace quav::fail {
class Error;
}  // namespace quav::fail
namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::httpapi {

// The body limit of Decode.
inline constexpr int64_t kDefaultBodyLimit = 1 << 20;

// What the decoders leave to the operation.
struct DecodeOptions {
  // Whether a text that holds a NUL is refused here ("host.must_not_hold_nul"). Off only for an
  // operation whose own checks refuse a NUL in every text of its request, under keys of its own.
  bool refuse_nul = true;
  // Whether an absent top-level write_meta is refused here
  // ("common.write_meta_command_id_required"). Off only for an operation that refuses it itself
  // (bind.h, CheckRequiredButWriteMeta).
  bool refuse_absent_write_meta = true;
};

// Query values by name, each name's values in the order given.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The values of a raw query ("a=1&b=x+y&a=2"): pairs split at "&", names and values
// percent-decoded with "+" as a space. A pair holding ";" or a bad escape is skipped; an empty
// pair is skipped, a pair without "=" gives an empty value. A value that holds a NUL is refused
// with INVALID_ARGUMENT "host.must_not_hold_nul" on its name, as a record's text is (RefuseNul),
// unless the options leave that to the operation.
Values ParseQuery(std::string_view raw_query);
Values ParseQuery(std::string_view raw_query, const DecodeOptions& options);

// DecodeUpTo with kDefaultBodyLimit.
bool Decode(base::http::ResponseWriter& w, const base::http::Request& r,
            const api::model::RecordDesc& desc, void* target);
// Reads the request body, at most `limit` bytes (a negative limit counts as 0), as one JSON
// value into target, a record of type desc; what follows the value is left unread. True when
// the record was filled. False when the request was refused and the refusal answered (the
// handler returns at once): "host.request_body_over_bytes" for a longer body,
// "host.request_body_not_valid_json" for one that is empty or does not read as the record,
// "host.must_valid_utf_8" for a text of it that is not UTF-8 (bind.h, RefuseBadUTF8),
// "host.must_not_hold_nul" for a text of the record that holds a NUL (bind.h, RefuseNul; unless
// the options leave it to the operation), and for a required record-typed field that is absent
// or null its own refusal where the route table names one (routes::RequiredRefusals), else
// "host.field_required" (a top-level write_meta too, unless the options leave it to the
// operation).
bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r,
                const api::model::RecordDesc& desc, void* target, int64_t limit,
                const DecodeOptions& options = {});

// DecodeUpTo for a route of the table: the body read as DecodeUpTo reads it, then the
// operation's path parameters over it (bind.h, SetPathFields), so that what the path names wins
// over the body. False when refused and answered, as DecodeUpTo.
bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r, const routes::Op& op,
                const api::model::RecordDesc& desc, void* target, int64_t limit,
                const DecodeOptions& options = {});

template <class R>
bool Decode(base::http::ResponseWriter& w, const base::http::Request& r, R* target) {
  return Decode(w, r, R::kDescription, target);
}
template <class R>
bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r, R* target,
                int64_t limit, const DecodeOptions& options = {}) {
  return DecodeUpTo(w, r, R::kDescription, target, limit, options);
}
template <class R>
bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r, const routes::Op& op,
                R* target, int64_t limit, const DecodeOptions& options = {}) {
  return DecodeUpTo(w, r, op, R::kDescription, target, limit, options);
}

// Answers the failure: the first typed error (fail::Error) in its chain of causes, or
// common.internal ("internal error") with the failure as its cause; logged as "refused" through
// RefusalLogger (ERROR for INTERNAL, WARN for UNAVAILABLE, DEBUG for the rest); status from the
// failure code; Retry-After in whole seconds rounded up when the error has a positive retry-after;
// the error envelope with a new request id and a newline as the body. A failure to write is
// ignored.
void Fail(base::http::ResponseWriter& w, const std::exception_ptr& error);
void Fail(base::http::ResponseWriter& w, const fail::Error& error);

// Answers the result (rec of type desc; null is written as null) with status 200, Content-Type
// application/json, the JSON and a newline. A failure to write is ignored.
void RespondJSON(base::http::ResponseWriter& w, const api::model::RecordDesc& desc,
                 const void* rec);

// The answer of every operation: the error through Fail when there is one, else the result.
template <class R>
void Respond(base::http::ResponseWriter& w, const R& result,
             const std::exception_ptr& error = nullptr) {
  if (error) return Fail(w, error);
  RespondJSON(w, R::kDescription, &result);
}
template <class R>
void Respond(base::http::ResponseWriter& w, const std::shared_ptr<R>& result,
             const std::exception_ptr& error = nullptr) {
  if (error) return Fail(w, error);
  RespondJSON(w, R::kDescription, result.get());
}

// Answers what fn gives through Respond, or what it throws through Fail.
template <class Fn>
void Answer(base::http::ResponseWriter& w, Fn&& fn) {
  try {
    Respond(w, fn());
  } catch (...) {
    Fail(w, std::current_exception());
  }
}

// The first value of the name in the query as a base-10 signed 32-bit integer; none when the
// query does not name it. Throws the typed "host.must_integer" error for any other value (an
// empty one included).
std::optional<int32_t> Int32(const Values& query, std::string_view name);

// Sends the events of one server-sent event stream. Not for use by several threads at once.
class EventSender {
 public:
  virtual ~EventSender() = default;
  // Sends "event: <event>\ndata: <json>\n\n" and flushes it, within 60 s; the first event
  // starts the answer (200, text/event-stream, Cache-Control no-store). Throws when the
  // connection fails.
  virtual void SendJSON(std::string_view event, std::string_view json) = 0;

  // Sends the record as compact JSON; a record that cannot be written throws and sends nothing.
  void Send(std::string_view event, const api::model::RecordDesc& desc, const void* rec);
  template <class R>
  void Send(std::string_view event, const R& rec) {
    Send(event, R::kDescription, &rec);
  }
};

// Sends one more frame ("event: <event>\ndata: <json>\n\n"), flushed, within 60 s, on a
// server-sent event stream whose answer has begun on w (as Stream begins it). Throws when the
// connection fails.
void SendEvent(base::http::ResponseWriter& w, std::string_view event, std::string_view json);

// Serves a server-sent event stream whose events body sends. When body fails before its first
// event, the failure is answered with Fail; after it, the stream just ends. When body returns
// having sent nothing, nothing is written (an empty 200 answer).
void Stream(base::http::ResponseWriter& w, const base::http::Request& r,
            const std::function<void(EventSender& send)>& body);

// The refusal of a server with no room for a request now (host.busy, to be asked again in a
// second): a host that runs, which a client tells from one that does not answer.
fail::Error Busy();

// The connection hook of the host's servers: the connection's context with the connection kept
// in it, so that streams on it can set write deadlines.
ConnContext StreamConnection(ConnContext context, Connection& connection);

// The logger of refusals: the one set here, else the process default (base::log::Default) at
// the time of each refusal; none sets the default back. Replaced atomically, read without a lock.
void SetRefusalLogger(std::optional<base::log::Logger> logger);
base::log::Logger RefusalLogger();

}  // namespace quav::httpapi
