// Serving the account routes at the server's own paths: the host's own routes refused, the
// signed-out readers, the copy's answers, the hooks, and the pass-through to the account server
// with its receipts and the marks that keep the next read from a copy older than the write.
#include <algorithm>
#include <array>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/http.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/errors.h"
#include "app/port/heard.h"
#include "app/port/session.h"
#include "base/http.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

// The routes only the host itself calls, and whose they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kHostOwnOps = {{
    {"identity.SignUp", "sign-in"},
    {"identity.CreateLoginSession", "sign-in"},
    {"identity.EndLoginSession", "sign-in"},
    {"identity.ResetPassword", "sign-in"},
    {"devices.RegisterDevice", "device"},
    {"sessions.UploadDeviceData", "device"},
    {"sessions.ReportStatus", "device"},
    {"devices.ReportSecretary", "device"},
    {"devices.ReportUpdate", "device"},
    {"devices.ReportDeviceChecks", "device"},
    {"devices.ReceivedDelivery", "device"},
    {"devices.AnswerDeviceCall", "device"},
    {"devices.Link", "device"},
    {"devices.ChangeLink", "device"},
    {"sessions.OfferAgents", "device"},
    {"sessions.ReportSessionOp", "device"},
    {"memory.SubmitPrompt", "device"},
    {"memory.ReportEndedTurns", "device"},
    {"memory.TakeSecretarySources", "device"},
}};

std::string_view whoseOwn(std::string_view key) {
  for (const auto& [k, whose] : kHostOwnOps) {
    if (k == key) return whose;
  }
  return {};
}

// The route whose stored result is keyed by the body the user interface sent, not the one its
// hook rewrote.
constexpr std::string_view kReceiptBodyAsSent = "project.BindProjectRepo";

// The login-source key: the server, NUL, the token, NUL, the source.
std::string sourceKey(const port::Login& login, std::string_view source) {
  std::string k = login.Server;
  k += '\0';
  k += login.Token;
  k += '\0';
  k.append(source);
  return k;
}

}  // namespace

std::unique_ptr<port::Server> AnsweringPort(port::Server& real,
                                            std::function<void(std::string_view)> reached) {
  // Any raw call that returns, and so every route-bound call that does, clears that server's
  // away mark.
  return std::make_unique<port::Heard>(
      real, [reached = std::move(reached)](std::string_view server, const port::ServerAnswer&) {
        reached(server);
      });
}

Serving::Serving(store::Store& st, const Options& opt, base::TimeSource& clock, RouteTables tables,
                 LoginFollow& login, Syncer& sync, Listings& listings, CopyHooks& hooks)
    : st_(st),
      opt_(opt),
      clock_(clock),
      tables_(std::move(tables)),
      login_(login),
      sync_(sync),
      listings_(listings),
      hooks_(hooks) {}

bool Serving::HostOwn(std::string_view key) { return !whoseOwn(key).empty(); }

void Serving::Serve(base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op,
                    std::optional<std::string> body) {
  const std::string key = routeKey(op);
  if (std::string_view whose = whoseOwn(key);
      !whose.empty() || (op.Path.size() >= 5 && op.Path.ends_with("/feed"))) {
    httpapi::Fail(w, whose == "sign-in" ? fail::RecordsSignInOp(key) : fail::RecordsHostOwnOp(key));
    return;
  }
  try {
    port::Login login;
    try {
      login = opt_.Login->CurrentLogin();
    } catch (...) {
      std::exception_ptr signed_out = std::current_exception();
      auto it = tables_.signedOut.find(key);
      if (it == tables_.signedOut.end() ||
          (opt_.Owners != nullptr && opt_.Owners->Current() != "local")) {
        std::rethrow_exception(signed_out);
      }
      Rec req = opRequest(r, op, body);
      respond(w, Rec{op.result_type, it->second(*req.type, req.ptr.get())});
      return;
    }

    if (auto it = tables_.copyReads.find(key); it != tables_.copyReads.end()) {
      login = login_.signedIn();
      Rec req = opRequest(r, op, body);
      base::Context ctx = r.context.WithTimeout(opt_.Timeout);
      Decided got = decide(ctx, req, true, op, it->second, login);
      if (got.raw) {
        raw(w, 200, *got.raw);
      } else {
        respond(w, got.value);
      }
      return;
    }

    std::optional<std::string> send = body;
    std::optional<std::string> key_body = body;
    {
      // The stamps of this device come before a built-in hook of the route; they are held until
      // the request is written, not while it passes.
      const port::Held<port::RequestStamps> stamps = opt_.Sessions != nullptr
                                                         ? opt_.Sessions->Stamps.Hold()
                                                         : port::Held<port::RequestStamps>();
      const bool stamped = stamps && stamps->Stamps(key);
      auto it = stamped ? tables_.hooks.end() : tables_.hooks.find(key);
      if (stamped || it != tables_.hooks.end()) {
        Rec req = opRequest(r, op, body);
        std::shared_ptr<const void> sent = stamped ? stamps->Stamp(key, *req.type, req.ptr.get())
                                                   : it->second(*req.type, req.ptr.get());
        send = api::model::WriteJSON(*req.type, sent ? sent.get() : req.ptr.get());
        if (key != kReceiptBodyAsSent) key_body = send;
      }
    }
    pass(w, r, send, op, login, key_body);
  } catch (...) {
    httpapi::Fail(w, std::current_exception());
  }
}

void Serving::pass(base::http::ResponseWriter& w, base::http::Request& r,
                   const std::optional<std::string>& body, const routes::Op& op,
                   const port::Login& login, const std::optional<std::string>& key_body) {
  port::ServerCall call;
  call.Method = r.method;
  // The path as it came, escapes kept: decoded, an escaped "/" would make its segment several,
  // and "%2F.." would reach another route of the server with the person's token.
  call.Path = std::string(base::http::EscapedPath(r.target));
  if (!r.raw_query.empty()) call.Path += "?" + r.raw_query;
  if (call.Method != "GET") call.Body = body.value_or("{}");

  const bool is_write = op.Writes();
  const hostcontract::Receipts receipts(&st_, "records");
  const std::string cmd = body ? commandID(*body) : queryCommandID(r.raw_query);
  // The receipt holds the operation and its target with the body: a command id used again for
  // another operation, or for another thing at the same one, is the id's reuse, as the server
  // takes it, never the replay of what was stored.
  std::string keyed = routeKey(op);
  keyed += '\0';
  keyed += call.Path;
  keyed += '\0';
  if (key_body) keyed += *key_body;
  if (is_write && !cmd.empty()) {
    const std::optional<store::Result> stored = receipts.Lookup(cmd, keyed);
    if (stored) {
      raw(w, 200, replayedAnswer(stored->Body));
      return;
    }
  }

  base::Context ctx = r.context.WithTimeout(opt_.Timeout);
  // The request is read again only for the routes whose answers the copy learns from with it.
  std::optional<Rec> req;
  if (learnsFromRequest(routeKey(op))) {
    try {
      req = opRequest(r, op, body);
    } catch (const std::exception&) {
      // A body the route's request does not read still passes; the server judges it.
    }
  }
  const int64_t asked = req ? hooks_.asked(*req) : 0;

  port::ServerAnswer a;
  try {
    // The caller's request is relayed as it came and the answer handed back as it is: the raw
    // call, not a typed one.
    a = opt_.Server->Call(ctx, login.Server, login.Token, call);
  } catch (...) {
    std::rethrow_exception(serverErr(std::current_exception()));
  }
  const bool ok = a.Status >= 200 && a.Status <= 299;
  if (ok) a.Body = hooks_.answeredAt(req.value_or(Rec{}), std::move(a.Body), asked, op);
  if (is_write && ok) {
    wrote(a.Positions, login, op);
    hooks_.Wrote(op);
    if (!cmd.empty()) {
      try {
        receipts.Write(cmd, keyed, [&](store::Tx&) { return a.Body; });
      } catch (const fail::Error& e) {
        // The answer goes out all the same when another write took the command id meanwhile.
        if (!fail::Is(e, fail::CommonCommandIdWasAlreadyUsed())) throw;
      }
    }
  }
  raw(w, a.Status, a.Body);
}

void Serving::wrote(const std::map<std::string, int64_t>& positions, const port::Login& login,
                    const routes::Op& op) {
  const base::Time until = clock_.Now() + opt_.FreshWait;
  const std::string_view service = op.Service;
  std::lock_guard lock(mu_);
  for (const auto& [source, at] : positions) {
    int64_t& w = written_[sourceKey(login, source)];
    w = std::max(w, at);
  }
  if (positions.empty()) blind_[sourceKey(login, service)] = until;
  if (auto it = tables_.copySources.find(service); it != tables_.copySources.end()) {
    for (const std::string& source : it->second) {
      if (positions.count(source) == 0 && source != service) {
        blind_[sourceKey(login, source)] = until;
      }
    }
  }
}

bool Serving::behindNow(std::string_view source, const port::Login& login) {
  if (!sync_.sourceLive(login.Server, login.Token, source)) return false;
  const std::string key = sourceKey(login, source);
  int64_t w = 0;
  std::optional<base::Time> blind, away;
  {
    std::lock_guard lock(mu_);
    if (auto it = written_.find(key); it != written_.end()) w = it->second;
    if (auto it = blind_.find(key); it != blind_.end()) blind = it->second;
    if (auto it = away_.find(login.Server); it != away_.end()) away = it->second;
  }
  const base::Time now = clock_.Now();
  if (away && now < *away) return false;
  if (blind && now < *blind) return true;
  return w > 0 && hooks_.CopyCursor(login.Server, source) < w;
}

bool Serving::behind(std::string_view source, const port::Login& login) {
  if (!sync_.sourceLive(login.Server, login.Token, source)) return false;
  const std::string key = sourceKey(login, source);
  int64_t w = 0;
  std::optional<base::Time> blind;
  {
    std::lock_guard lock(mu_);
    if (auto it = written_.find(key); it != written_.end()) w = it->second;
    if (auto it = blind_.find(key); it != blind_.end()) blind = it->second;
  }
  if (blind && clock_.Now() < *blind) return true;
  if (w == 0) return false;
  // The wait is the system clock's, so that a test's clock does not hold a read forever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(opt_.FreshWait.count());
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (polled_) polled_();
    if (hooks_.CopyCursor(login.Server, source) >= w) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool Serving::awayNow(std::string_view server) {
  std::lock_guard lock(mu_);
  auto it = away_.find(server);
  return it != away_.end() && clock_.Now() < it->second;
}

void Serving::markAway(std::string_view server) {
  const base::Time until = clock_.Now() + opt_.FreshWait;
  std::lock_guard lock(mu_);
  away_.insert_or_assign(std::string(server), until);
}

void Serving::reached(std::string_view server) {
  std::lock_guard lock(mu_);
  if (auto it = away_.find(server); it != away_.end()) away_.erase(it);
}

WriteMarks Serving::writeMarks() {
  std::lock_guard lock(mu_);
  return WriteMarks{written_, blind_, away_};
}

void answeredAnother() { throw fail::RecordsWrongRequestType(); }

std::exception_ptr Serving::serverErrOf(const Options& opt, std::exception_ptr err) {
  if (!opt.Sync && base::Is(err, port::ErrNoAnswer)) {
    return std::make_exception_ptr(fail::RecordsHostKeepsNoCopy(base::TextOf(err)));
  }
  if (std::optional<fail::Error> typed = hostcontract::ServerFailure(err)) {
    return std::make_exception_ptr(*typed);
  }
  return err;
}

}  // namespace quav::records::service
