/*
 * Turns raw queries and request bodies into checked values and records, and writes results,
 * failures and event streams back through a ResponseWriter. The decoders catch their refusals and
 * answer them themselves, while ParseQuery and Int32 throw theirs for the caller to pass to Fail.
 * Failures converge on FailTyped, which builds the envelope, logs the refusal under the envelope's
 * request id and then writes it. Streams go through Sender, which holds the status line back until
 * the first event, so that an earlier failure can still be answered as an ordinary error. The one
 * state shared between requests is the logger slot, swapped and read atomically.
 */
#include "app/internal/httpapi/httpapi.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "app/internal/httpapi/bind.h"
#include "base/error.h"
#include "base/json.h"
#include "base/number.h"
#include "base/url.h"
#include "server/api/apierror/apierror.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/routes/routes.h"

namespace quav::httpapi {
namespace {

// Under this key StreamConnection keeps the connection of a request.
constexpr char kStreamConnectionKey = 0;

// The time one event may take to be written. SendEvent counts it anew from each event, so it does
// not bound the length of a stream.
constexpr auto kEventWriteWithin = std::chrono::seconds(60);

// Built at its first use, so it is ready whatever the order in which static objects are set up. A
// null pointer in it stands for the process default.
std::atomic<std::shared_ptr<const base::log::Logger>>& LoggerSlot() {
  static std::atomic<std::shared_ptr<const base::log::Logger>> slot;
  return slot;
}

void WriteIgnoringFailure(base::http::ResponseWriter& w, std::string_view bytes) {
  try {
    w.Write(bytes);
  } catch (const std::exception&) {
    // The client is gone; nobody is left to tell.
  }
}

// The level is settled first, and a refusal below it returns before any attribute is copied.
void LogRefusal(const fail::Error& e, const std::string& request_id) {
  const base::log::Logger logger = RefusalLogger();
  int level = base::log::kDebug;
  if (e.Code() == api::Code::INTERNAL) level = base::log::kError;
  if (e.Code() == api::Code::UNAVAILABLE) level = base::log::kWarn;
  if (!logger.Enabled(level)) return;
  std::vector<base::log::Attr> attrs;
  attrs.emplace_back("request_id", request_id);
  attrs.emplace_back("code", std::string(api::String(e.Code())));
  attrs.emplace_back("reason", e.Key());
  attrs.emplace_back("message", e.Message());
  if (!e.Field().empty()) attrs.emplace_back("field", e.Field());
  if (e.Cause()) attrs.emplace_back("cause", base::TextOf(e.Cause()));
  try {
    logger.Log(level, "refused", std::move(attrs));
  } catch (const std::exception&) {
    // A log line that cannot be written is dropped.
  }
}

// The envelope is made before the log line, which needs its request id. Headers must be set before
// WriteHeader sends them.
void FailTyped(base::http::ResponseWriter& w, const fail::Error& typed) {
  apierror::Answer answer = apierror::Respond(typed);
  LogRefusal(typed, answer.request_id);
  base::http::Header& h = w.Headers();
  if (typed.RetryAfter() > base::Duration::zero()) {
    // Rounded up, so that a client does not come back too early: 1200 ms becomes 2, where plain
    // division would give 1.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(typed.RetryAfter()).count();
    h.Set("Retry-After", std::to_string(seconds));
  }
  h.Set("Content-Type", "application/json");
  w.WriteHeader(answer.status);
  answer.body += '\n';
  WriteIgnoringFailure(w, answer.body);
}

class Sender : public EventSender {
 public:
  explicit Sender(base::http::ResponseWriter& w) : w_(w) {}

  void SendJSON(std::string_view event, std::string_view json) override {
    if (!started_) {
      base::http::Header& h = w_.Headers();
      h.Set("Content-Type", "text/event-stream");
      h.Set("Cache-Control", "no-store");
      w_.WriteHeader(200);
      // Set before the event itself is written: if that write throws, Stream sees a begun answer
      // and does not put an error envelope after the 200.
      started_ = true;
    }
    SendEvent(w_, event, json);
  }

  bool started() const { return started_; }

 private:
  base::http::ResponseWriter& w_;
  bool started_ = false;
};

}  // namespace

Values ParseQuery(std::string_view raw) { return ParseQuery(raw, DecodeOptions{}); }

Values ParseQuery(std::string_view raw, const DecodeOptions& options) {
  Values out;
  std::string name, value;
  while (base::NextQueryPair(raw, name, value)) {
    if (options.refuse_nul && value.find('\0') != std::string::npos) {
      throw fail::HostMustNotHoldNul(name);
    }
    // Looked up first so that the name is moved away only when it is new. The next pair fills name
    // and value afresh. "a=1&b=2&a=3" gives a the values 1 and 3.
    auto it = out.find(name);
    if (it == out.end()) it = out.emplace(std::move(name), std::vector<std::string>()).first;
    it->second.push_back(std::move(value));
  }
  return out;
}

bool Decode(base::http::ResponseWriter& w, const base::http::Request& r,
            const api::model::RecordDesc& desc, void* target) {
  return DecodeUpTo(w, r, desc, target, kDefaultBodyLimit);
}

bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r,
                const api::model::RecordDesc& desc, void* target, int64_t limit,
                const DecodeOptions& options) {
  // The limit is raised to 0 before the cast, since -5 as an unsigned number would be huge and let
  // any body through. The refusal still shows the limit as it was given.
  uint64_t allowed = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  if (r.body.size() > allowed) {
    FailTyped(w, fail::HostRequestBodyOverBytes(limit));
    return false;
  }
  size_t read = 0;
  try {
    base::json::Reader reader(r.body);
    api::model::ReadJSON(reader, desc, target);
    // Where the JSON value ended. The UTF-8 check below stops there, so bytes after the value are
    // not judged.
    read = reader.Offset();
  } catch (const base::Error&) {
    FailTyped(w, fail::HostRequestBodyNotValidJson());
    return false;
  }
  try {
    // No handler meets a text that was not sent as it reads, a text that holds a NUL, nor an
    // absent required record.
    RefuseBadUTF8(desc, std::string_view(r.body).substr(0, read));
    // Looks at the filled record, while the UTF-8 check had to look at the raw body. The first
    // check to throw decides the refusal: a body with both a NUL and an absent record is refused
    // for the NUL.
    if (options.refuse_nul) RefuseNul(desc, target);
    if (options.refuse_absent_write_meta) {
      routes::CheckRequired(desc, target);
    } else {
      CheckRequiredButWriteMeta(desc, target);
    }
  } catch (const fail::Error& e) {
    FailTyped(w, e);
    return false;
  }
  return true;
}

bool DecodeUpTo(base::http::ResponseWriter& w, const base::http::Request& r, const routes::Op& op,
                const api::model::RecordDesc& desc, void* target, int64_t limit,
                const DecodeOptions& options) {
  if (!DecodeUpTo(w, r, desc, target, limit, options)) return false;
  try {
    // Must come after the body is read, or a body field of the same name would overwrite what the
    // path says.
    SetPathFields(r, op, desc, target);
  } catch (const fail::Error& e) {
    FailTyped(w, e);
    return false;
  }
  return true;
}

void Fail(base::http::ResponseWriter& w, const std::exception_ptr& error) {
  FailTyped(w, apierror::Typed(error));
}

void Fail(base::http::ResponseWriter& w, const fail::Error& error) { FailTyped(w, error); }

void RespondJSON(base::http::ResponseWriter& w, const api::model::RecordDesc& desc,
                 const void* rec) {
  std::string body;
  try {
    // The whole text is made before any header goes out, so a failure here can still change the
    // status.
    body = api::model::WriteJSON(desc, rec);
  } catch (...) {
    // A result that cannot be written is a failure, not an empty success.
    Fail(w, std::current_exception());
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The line's end goes apart: added to the text, it would move the whole text to a longer one.
  WriteIgnoringFailure(w, body);
  WriteIgnoringFailure(w, "\n");
}

std::optional<int32_t> Int32(const Values& query, std::string_view name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  std::optional<int32_t> n = base::ParseDecimal<int32_t>(it->second.front());
  if (!n) throw fail::HostMustInteger(std::string(name));
  return n;
}

void SendEvent(base::http::ResponseWriter& w, std::string_view event, std::string_view json) {
  // A writer of another kind, or a connection whose context did not pass through StreamConnection,
  // gets the event without a deadline.
  if (auto* cw = dynamic_cast<ConnectionWriter*>(&w)) {
    if (auto* conn =
            static_cast<Connection*>(cw->ConnectionContext().Value(&kStreamConnectionKey))) {
      conn->SetWriteDeadline(std::chrono::steady_clock::now() + kEventWriteWithin);
    }
  }
  // A blank line ends an event, so json has to stand on one line. Send's compact JSON does, as
  // newlines within texts are escaped.
  w.Write(fmt::format("event: {}\ndata: {}\n\n", event, json));
  w.Flush();
}

void EventSender::Send(std::string_view event, const api::model::RecordDesc& desc,
                       const void* rec) {
  std::string json = api::model::WriteJSON(desc, rec);
  SendJSON(event, json);
}

void Stream(base::http::ResponseWriter& w, const base::http::Request& r,
            const std::function<void(EventSender& send)>& body) {
  (void)r;
  Sender send(w);
  try {
    body(send);
  } catch (...) {
    // Once an event has begun the answer, the status is sent and the failure is dropped here; the
    // caller does not see it.
    if (!send.started()) Fail(w, std::current_exception());
  }
}

fail::Error Busy() { return fail::HostBusy().After(std::chrono::seconds(1)); }

ConnContext StreamConnection(ConnContext context, Connection& connection) {
  // The key is the address of the constant, not its value. Only a pointer to the connection is
  // kept, so the connection must outlive the context's use.
  return context.With(&kStreamConnectionKey, &connection);
}

void SetRefusalLogger(std::optional<base::log::Logger> logger) {
  LoggerSlot().store(logger ? std::make_shared<const base::log::Logger>(std::move(*logger))
                            : nullptr);
}

base::log::Logger RefusalLogger() {
  // Holds a reference of its own, so a logger replaced meanwhile stays alive until it has been
  // copied.
  std::shared_ptr<const base::log::Logger> set = LoggerSlot().load();
  return set ? *set : base::log::Default();
}

}  // namespace quav::httpapi
