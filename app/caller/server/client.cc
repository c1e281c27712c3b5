/*
 * Carries out the client's one-shot requests to the account server and turns what comes back into
 * a body or a failure. Exchange and Call build a request and hand it to Send, which collects
 * status, headers and a bounded body and converts transport failures. They then judge the answer
 * in a fixed order: refusal, web page, size, contract generation. The helpers in internal build
 * those failures as exception pointers and leave the throwing to their caller. Checked passes a
 * refused token to the registered callback, held under its own lock because calls and registration
 * may meet on different threads.
 */
#include "app/caller/server/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/caller/server/internal.h"
#include "app/caller/server/link.h"
#include "app/caller/server/transport.h"
#include "app/internal/httpclient/client.h"
#include "app/port/errors.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/number.h"
#include "base/tasks.h"
#include "base/url.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_ops.h"
#include "server/pkg/contract/contract.h"

namespace quav::server {
namespace internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Strips spaces and tabs only, so a line break at either end stays. The result is a view into the
// argument and must not outlive its text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The feed names are the keys a feed is asked for by, each tied to its operation. The settings
// paths are gathered from the route table instead, in table order, so a service that gains a GET
// operation named ListAccountSettings is picked up without a change here.
BoundOps Bind() {
  BoundOps b{
      .Link = &*ops::devices::Link,
      .ChangeLink = &*ops::devices::ChangeLink,
      .Feeds = {{"chat", &*ops::chat::StreamFeed},
                {"devices", &*ops::devices::StreamFeed},
                {"flow", &*ops::flow::StreamFeed},
                {"memory", &*ops::memory::StreamFeed},
                {"project", &*ops::project::StreamFeed},
                {"session", &*ops::sessions::StreamFeed},
                {"voice", &*ops::voice::StreamFeed}},
      .SettingsPaths = {},
  };
  for (const routes::Service& s : routes::ServerServices) {
    for (const routes::Op& op : s.Ops) {
      if (op.Name == "ListAccountSettings" && op.Method == "GET") {
        b.SettingsPaths.push_back(op.Path.str());
      }
    }
  }
  return b;
}

}  // namespace

// Works byte by byte, so a value can hold a slash or UTF-8 text and still stay one path segment:
// "a/b" becomes "a%2Fb" and "é" (C3 A9) becomes "%C3%A9". A percent sign is escaped as well, so an
// already escaped value is escaped twice.
std::string EscapeSegment(std::string_view value) {
  std::string out;
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      // The cast matters where char is signed: a byte from 0x80 up would be negative and index
      // outside the digits.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

// The text starts with the kind's own text, then the detail; the cause stays attached so that
// callers can still look for the original failure.
std::exception_ptr NoAnswer(std::string_view detail, std::exception_ptr cause) {
  return std::make_exception_ptr(base::Error(
      port::ErrNoAnswer, fmt::format("{}: {}", port::ErrNoAnswer.text, detail), std::move(cause)));
}

// Gives 0 for "no usable time": a missing header, a date, "1.5", "0" and "-5" all end there, while
// "120" gives 120 s. The cap of 3,153,600,000 s is about 3.2e18 ns, under the 9.2e18 an int64
// holds.
base::Duration RetryAfter(const base::http::Header& header) {
  std::optional<int64_t> s = base::ParseDecimal<int64_t>(TrimSpace(header.Get("Retry-After")));
  if (!s || *s < 1) return base::Duration{0};
  // Past a century it makes no difference, and the nanoseconds must not overflow.
  return std::min<int64_t>(*s, int64_t{100} * 365 * 24 * 3600) * base::kSecond;
}

std::exception_ptr Refusal(int status, const base::http::Header& header, std::string_view body,
                           const std::string& host) {
  try {
    auto envelope = api::FromJSON<api::ErrorResponse>(body);
    // An envelope wins over any status. JSON that parses but has no error in it, such as
    // {"message":"x"}, falls through to the status like an unreadable body.
    if (envelope.Error) return std::make_exception_ptr(port::FromEnvelope(*envelope.Error));
  } catch (const std::exception&) {
    // Not the envelope: the status decides.
  }
  if (status == 404) return std::make_exception_ptr(port::NotServed(host));
  if (status == 429 || status == 503) {
    return std::make_exception_ptr(port::Unreachable(
        {.Host = host, .Status = status, .Busy = true, .RetryAfter = RetryAfter(header)}));
  }
  // Every path of this function returns a failure, never null, which its callers need: they
  // rethrow the result unchecked, and rethrowing a null pointer is undefined.
  return std::make_exception_ptr(port::Unreachable({.Host = host, .Status = status}));
}

// Null means the generation is good enough; a newer server passes too. The catalogue's failure is
// repacked as a ServerError, so a caller handles it like a refusal the server sent itself.
std::exception_ptr TooOld(const base::http::Header& header, const std::string& host) {
  const int64_t generation = contract::Of(header);
  if (generation >= contract::kGeneration) return nullptr;
  fail::Error e = fail::LinkServerTooOld(host, generation, contract::kGeneration, "contract");
  return std::make_exception_ptr(
      port::ServerError("FAILED_PRECONDITION", "contract", e.Message(), e.Reason()->Contract()));
}

std::exception_ptr TooLarge(const std::string& host, size_t limit) {
  return std::make_exception_ptr(fail::LinkServerAnswerUnreadable(
      host, fmt::format("it is over {} bytes, more than the server answers", limit)));
}

// Null means no page. An html content type counts whatever the caller expects; a leading "<"
// counts only when JSON was expected, since other content may begin that way. Leading blanks are
// skipped, so "\n  <html>" is found at index 3.
std::exception_ptr WebPage(const base::http::Header& header, std::string_view body,
                           const std::string& host, bool json) {
  const std::string type = base::AsciiLower(header.Get("Content-Type"));
  const size_t first = body.find_first_not_of(" \t\r\n");
  const bool markup = json && first != std::string_view::npos && body[first] == '<';
  if (type.find("html") == std::string::npos && !markup) return nullptr;
  return std::make_exception_ptr(fail::LinkServerAnsweredWebPage(host));
}

// Reads a list such as "chat=12, flow=7" into a map. A piece without "=", without a name, or whose
// number is unreadable or not above 0 is skipped without failing the rest: "chat=12,=3,flow=0"
// gives chat alone. When a name comes twice, the last usable number stays.
std::map<std::string, int64_t> Positions(std::string_view text) {
  std::map<std::string, int64_t> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    // Without a comma this was the last piece, and the empty view ends the loop; npos + 1 would
    // wrap to 0 and start over on the same text.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::optional<int64_t> at = base::ParseDecimal<int64_t>(piece.substr(eq + 1));
    if (!at || *at <= 0) continue;
    out[std::string(piece.substr(0, eq))] = *at;
  }
  return out;
}

std::map<std::string, int64_t> FeedPositions(const base::http::Header& header) {
  std::string text = header.Get("Quav-Feed-Position");
  // The second header is read only when the first is empty; a first header that is present but
  // malformed does not fall back.
  if (text.empty()) text = header.Get("Qel-Feed-Position");
  return Positions(text);
}

// Bound on the first call and shared from then on; the language makes that first initialisation
// safe between threads.
const BoundOps& Ops() {
  static const BoundOps ops = Bind();
  return ops;
}

}  // namespace internal

namespace {

struct Received {
  int status = 0;
  base::http::Header header;
  std::string body;
  size_t over = 0;  // the bound the body went past, which ended its read; 0 within it
};

// How long a request went without an answer, in whole seconds (at least one), as a person
// reads it.
std::string SilentFor(std::chrono::steady_clock::time_point since) {
  // Rounds to the nearest second, then lifts 0 to 1: 400 ms and 1,499 ms both read as 1 s, 1,500
  // ms as 2 s. The steady clock keeps a change of the system time out of it.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  return base::FormatDuration(std::max<int64_t>((ms + 500) / 1000, 1) * base::kSecond);
}

// Sends the request and reads at most `limit` bytes of a 2xx body, or of an error body the
// answer limit: the rest is left unread, and `over` says so. No answer is Unreachable (a server
// that stayed silent until the time ran out says so, and for how long), a body that broke off
// the server's LinkServerAnswerBrokeOff around a failure of the kind ErrNoAnswer, what is not
// HTTP LinkServerAnswerUnreadable; a request that cannot be made fails as it did.
Received Send(Transport& transport, const base::Context& ctx, httpclient::Request request,
              size_t limit, const std::string& host) {
  const auto since = std::chrono::steady_clock::now();
  Received got;
  // Set once a head has come; it separates an answer that broke off from no answer at all. Both
  // callbacks refer to locals of this function, so they must not run after it returns.
  bool head = false;
  request.on_head = [&](int status, const base::http::Header& h) {
    head = true;
    got.status = status;
    got.header = h;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    // The caller's limit holds for a success alone, so a call with a small limit still gets a
    // refusal's envelope whole. This relies on the head coming before the body.
    const size_t cap = got.status >= 200 && got.status <= 299 ? limit : internal::kAnswerLimit;
    // Taking the smaller value first keeps the unsigned subtraction from wrapping. With a cap of
    // 4,194,304 and 4,194,300 bytes held, a piece of 10 adds 4 and ends the read; a body of
    // exactly the cap passes with over still 0.
    const size_t room = cap - std::min(cap, got.body.size());
    if (piece.size() > room) {
      got.body.append(piece.substr(0, room));
      got.over = cap;
      return false;
    }
    got.body.append(piece);
    return true;
  };
  try {
    transport.Do(ctx, std::move(request));
  } catch (const std::exception& e) {
    // The order of these checks decides the failure. The specific kinds come first, and the check
    // of head precedes the one for time running out, so a time-out in the middle of a body counts
    // as broken off, not as silence.
    if (base::Is(e, httpclient::ErrInvalid)) throw;
    if (base::Is(e, httpclient::ErrNotHTTP)) {
      throw fail::LinkServerAnswerUnreadable(host, "it is not HTTP")
          .Because(internal::NoAnswer(e.what(), std::current_exception()));
    }
    if (base::Is(e, httpclient::ErrHeadTooLarge)) {
      throw fail::LinkServerAnswerUnreadable(host, "its head is larger than the server's answers")
          .Because(internal::NoAnswer(e.what(), std::current_exception()));
    }
    if (head) {
      throw fail::LinkServerAnswerBrokeOff(host, e.what())
          .Because(internal::NoAnswer(e.what(), std::current_exception()));
    }
    if (base::Is(e, httpclient::ErrEnded) && !ctx.Cancelled()) {
      // The time ran out, the request's own or the caller's: the server took it and said nothing.
      throw port::Unreachable({.Host = host,
                               .Cause = std::make_exception_ptr(base::Error(
                                   fmt::format("it stayed silent for {}", SilentFor(since)),
                                   std::current_exception()))});
    }
    // What is left never got a head: a failed connection, for example, or a context the caller
    // cancelled, which must not be reported as the server's silence.
    throw port::Unreachable({.Host = host, .Cause = std::current_exception()});
  }
  return got;
}

}  // namespace

Client::Client(ClientOptions options)
    : idle_(options.Idle > base::Duration::zero() ? options.Idle : kDefaultIdle),
      clock_(options.Clock != nullptr ? options.Clock : &base::RealTime()) {
  TransportOptions t{.idle = idle_, .extra_roots = std::move(options.ExtraRoots), .proxy = {}};
  if (options.Proxy) t.proxy = *options.Proxy;
  transport_ = std::make_unique<Transport>(std::move(t));
  // Links is handed the client while tasks_ is still null, so its constructor cannot start tasks;
  // the transport is already there.
  links_ = std::make_unique<Links>(*this);
  tasks_ = std::make_unique<base::Tasks>();
}

Client::~Client() {
  // The links' tasks end first: they read the streams, post through the transport and deliver
  // to the callers' callbacks.
  tasks_->Close();
}

std::unique_ptr<Client> Client::NewIdle(base::Duration idle) {
  return std::make_unique<Client>(ClientOptions{.Idle = idle});
}

void Client::OnRejected(port::RejectedFn fn) {
  // An empty function becomes a null pointer, which turns the reporting off.
  auto held = fn ? std::make_shared<const port::RejectedFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(rejected_mu_);
  rejected_ = std::move(held);
}

void Client::Checked(std::string_view token, const std::exception_ptr& err) {
  if (token.empty() || !err) return;
  const auto* said = base::As<port::ServerError>(err);
  if (said == nullptr || said->Code() != "UNAUTHENTICATED") return;
  std::shared_ptr<const port::RejectedFn> fn;
  {
    // The lock covers just the copy of the pointer. The callback runs outside it, so it may call
    // OnRejected itself without a deadlock, and the copy keeps it alive if another thread replaces
    // it meanwhile.
    std::lock_guard lock(rejected_mu_);
    fn = rejected_;
  }
  if (fn) (*fn)(token, said->Message());
}

std::string Client::Exchange(const base::Context& ctx, std::string_view method,
                             std::string_view server, std::string_view path, std::string_view token,
                             const std::optional<std::string>& body, size_t limit) {
  httpclient::Request request;
  request.method = std::string(method);
  request.url = port::ServerURL(server, path);
  request.timeout = internal::kExchangeWithin;
  // Taken before the request is moved into Send, because the failures below still need the host.
  const std::string host = port::HostOf(request.url);
  if (body) {
    request.body = *body;
    request.header.Set("Content-Type", "application/json");
  }
  request.header.Set("Accept", "application/json");
  if (!token.empty()) request.header.Set("Authorization", fmt::format("Bearer {}", token));
  Received got = Send(*transport_, ctx, std::move(request), limit, host);
  if (got.status < 200 || got.status > 299) {
    std::exception_ptr err = internal::Refusal(got.status, got.header, got.body, host);
    Checked(token, err);
    std::rethrow_exception(err);
  }
  // A page is looked for before the generation: a foreign web server sends no contract header, and
  // would otherwise be reported as an account server that is too old.
  if (std::exception_ptr page = internal::WebPage(got.header, got.body, host, true)) {
    std::rethrow_exception(page);
  }
  if (got.over > 0) std::rethrow_exception(internal::TooLarge(host, got.over));
  if (std::exception_ptr old = internal::TooOld(got.header, host)) std::rethrow_exception(old);
  // The move is needed: a member of a local is not moved implicitly on return, and the body can be
  // megabytes.
  return std::move(got.body);
}

port::ServerAnswer Client::Call(const base::Context& ctx, std::string_view server,
                                std::string_view token, const port::ServerCall& call) {
  httpclient::Request request;
  request.method = call.Method;
  request.url = port::ServerURL(server, call.Path);
  request.timeout = internal::kExchangeWithin;
  const std::string host = port::HostOf(request.url);
  if (call.Body) {
    request.body = *call.Body;
    request.header.Set("Content-Type", "application/json");
  }
  request.header.Set("Accept", "application/json");
  if (!token.empty()) request.header.Set("Authorization", fmt::format("Bearer {}", token));
  // A limit of 0 means the default, not an empty answer.
  const size_t limit = call.Limit > 0 ? call.Limit : internal::kAnswerLimit;
  Received got = Send(*transport_, ctx, std::move(request), limit, host);
  if (got.status >= 200 && got.status <= 299) {
    if (std::exception_ptr page = internal::WebPage(got.header, got.body, host, call.Json)) {
      std::rethrow_exception(page);
    }
    // Before the generation: no server of any generation answers this much.
    if (got.over > 0) std::rethrow_exception(internal::TooLarge(host, got.over));
    if (std::exception_ptr old = internal::TooOld(got.header, host)) std::rethrow_exception(old);
    return port::ServerAnswer{.Status = got.status,
                              .Body = std::move(got.body),
                              .Positions = internal::FeedPositions(got.header)};
  }
  std::optional<api::ErrorResponse> envelope;
  try {
    envelope = api::FromJSON<api::ErrorResponse>(got.body);
  } catch (const std::exception&) {
    envelope.reset();
  }
  // Unlike Exchange, a refusal in the envelope is returned here as an ordinary answer with its
  // status, without positions; only answers without an envelope are thrown.
  if (envelope && envelope->Error) {
    // The caller reads the refusal from the body; the account link still hears of a token the
    // server no longer takes.
    if (envelope->Error->Code == api::Code::UNAUTHENTICATED) {
      // This failure is built for Checked alone and never thrown; it carries the code Checked
      // looks for and the message the callback is given.
      Checked(token, std::make_exception_ptr(
                         port::ServerError("UNAUTHENTICATED", "", envelope->Error->Message)));
    }
    return port::ServerAnswer{.Status = got.status, .Body = std::move(got.body), .Positions = {}};
  }
  // Here the body is known to hold no envelope error, so Refusal decides by the status.
  std::rethrow_exception(internal::Refusal(got.status, got.header, got.body, host));
}

}  // namespace quav::server
