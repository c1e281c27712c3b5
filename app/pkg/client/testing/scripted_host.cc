/*
 * Each request passes the token check first, then either holds a lease or is logged, matched to an
 * operation and answered by its script or by the forwarding step. The request threads and the
 * test's thread share the scripts, the log and the lease count under one mutex. Threads that
 * change the log or the lease count notify the condition variable, which is how the waiting calls
 * wake. Scripts and forwarded calls run with the mutex released, so a slow answer does not stall
 * the other requests.
 */
#include "app/pkg/client/testing/scripted_host.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/random.h"
#include "base/wait.h"
#include "server/api/routes/routes.h"

namespace quav::client::testing {
namespace {

// What a granted lease answers before it holds the connection, as a host writes it.
constexpr std::string_view kLeaseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

const routes::Matcher& Operations() {
  // A function-local static is built once, even when several request threads arrive here together.
  static const routes::Matcher m =
      routes::NewMatcher({routes::HostServices, routes::ServerServices});
  return m;
}

// Strips the end only, so "abc\r\n" gives "abc". A line break left on a token would end up inside
// the Authorization header.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Envelope(api::Code code, std::string_view message, std::string_view field,
                     std::string_view reason) {
  // Empty field and reason are left out of the object rather than written as empty strings; a
  // given reason is nested as {"key": reason}.
  nlohmann::json error = {{"code", static_cast<int64_t>(code)}, {"message", message}};
  if (!field.empty()) error["field"] = field;
  if (!reason.empty()) error["reason"] = {{"key", reason}};
  return nlohmann::json{{"error", error}, {"request_id", "h0000000000000001"}}.dump();
}

class ScriptedHost::Handler : public base::http::Handler {
 public:
  explicit Handler(ScriptedHost* host) : host_(host) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    w.Headers().Set("Content-Type", "application/json");
    if (r.header.Get("Authorization") != "Bearer " + host_->token_) {
      w.WriteHeader(401);
      w.Write(Envelope(api::Code::UNAUTHENTICATED, "the host's token is required", "",
                       "daemon.host_s_token_required"));
      return;
    }
    // Leases branch off before the log, so they show up in Leases() and never in Requests().
    if (r.path == "/-/lease") return lease(w, r);
    Logged l;
    l.method = r.method;
    l.target = r.target;
    l.path = r.path;
    l.query = r.raw_query;
    l.body = r.body;
    l.context = r.context;
    // Without a match op stays empty, and serve() then looks for no script.
    if (const routes::Op* op = Operations().Match(r.method, r.target)) {
      l.op = std::string(op->Service) + " " + std::string(op->Name);
    }
    {
      // Logged before the script runs, so AwaitRequest can see a request whose script is still
      // blocking. The block ends the lock before serve() takes the same mutex.
      std::lock_guard lock(host_->mu_);
      host_->log_.push_back(l);
    }
    host_->changed_.notify_all();
    Canned answer;
    try {
      answer = host_->serve(l);
      // Status 0 is serve()'s mark for "no script", so a script that returns 0 itself is passed on
      // too.
      if (answer.status == 0) answer = host_->passOn(l, r.context);
    } catch (const std::exception& e) {
      // An exception from a script or from forwarding becomes a 503 carrying its text.
      answer = {503, Envelope(api::Code::UNAVAILABLE, e.what())};
    }
    w.WriteHeader(answer.status);
    w.Write(answer.body);
  }

 private:
  // Holds the connection until the client closes it or sends anything, or the host goes.
  void lease(base::http::ResponseWriter& w, base::http::Request&) {
    auto* hijacker = dynamic_cast<httpapi::Hijacker*>(&w);
    if (hijacker == nullptr) {
      w.WriteHeader(500);
      return;
    }
    // The response is written by hand on the raw connection from here on, hence the full status
    // line and headers in kLeaseHead.
    std::unique_ptr<httpapi::Hijacked> conn = hijacker->Hijack();
    try {
      conn->Write(kLeaseHead);
    } catch (const std::exception&) {
      return;
    }
    {
      // Counted only once the head is written; a client that left before that never counts as a
      // lease.
      std::lock_guard lock(host_->mu_);
      ++host_->leases_;
    }
    host_->changed_.notify_all();
    // Bytes that the server had already read ahead count as the client sending something. Waiting
    // in Read would miss them, so the lease ends at once.
    if (conn->Buffered().empty()) {
      char byte;
      conn->Read(&byte, 1);
    }
    conn->Close();
    {
      std::lock_guard lock(host_->mu_);
      --host_->leases_;
    }
    host_->changed_.notify_all();
  }

  ScriptedHost* host_;
};

ScriptedHost::ScriptedHost() : socket_(dir_.path() + "/host.sock"), token_(base::RandomHex(32)) {
  // The token file is written before the socket listens, so a program that can connect also finds
  // the token.
  base::WriteFileAtomic(socket_ + ".token", token_, 0600);
  httpapi::ServerOptions o;
  o.connection_context = [this](httpapi::ConnContext c, httpapi::Connection&) {
    // Needs no lock, as connections_ is atomic.
    ++connections_;
    return c;
  };
  server_ = std::make_unique<httpapi::Server>(std::make_shared<Handler>(this), std::move(o));
  server_->ListenUnix(socket_);
}

// Closing comes before any member is destroyed, because handlers use the mutex, the log and the
// scripts through a plain pointer to this object.
ScriptedHost::~ScriptedHost() { server_->Close(); }

Client ScriptedHost::NewClient() const { return Client::NewSocket(socket_, token_); }

void ScriptedHost::On(std::string_view op, Script script) {
  std::lock_guard lock(mu_);
  scripts_[std::string(op)] = std::move(script);
}

void ScriptedHost::Answer(std::string_view op, std::string body, int status) {
  // The lambda owns the body and copies it into each answer, so it can serve any number of
  // requests.
  On(op, [body = std::move(body), status](const Logged&) { return Canned{status, body}; });
}

void ScriptedHost::Refuse(std::string_view op, api::Code code, std::string message,
                          std::string field, std::string reason) {
  // Indexed by the code's numeric value: 2 gives 404, 11 gives 429. From 12 up the status is 500,
  // and so it is for a negative code, which turns into a huge size_t.
  static constexpr int kStatus[] = {500, 400, 404, 409, 409, 409, 401, 403, 422, 503, 500, 429};
  const auto n = static_cast<size_t>(code);
  const int status = n < std::size(kStatus) ? kStatus[n] : 500;
  Answer(op, Envelope(code, message, field, reason), status);
}

void ScriptedHost::Forget(std::string_view op) {
  std::lock_guard lock(mu_);
  // Forgetting an operation without a script does nothing. A script already running finishes,
  // since serve() works on a copy.
  if (auto it = scripts_.find(op); it != scripts_.end()) scripts_.erase(it);
}

void ScriptedHost::PassTo(std::string socket) {
  std::lock_guard lock(mu_);
  pass_to_ = std::move(socket);
}

std::vector<Logged> ScriptedHost::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Logged> ScriptedHost::RequestsOf(std::string_view op) const {
  std::vector<Logged> out;
  // Requests() returns a snapshot, so moving entries out of it leaves log_ intact.
  for (Logged& l : Requests()) {
    if (l.op == op) out.push_back(std::move(l));
  }
  return out;
}

void ScriptedHost::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// The predicate runs with mu_ held, and mu_ is not recursive: it must not call back into methods
// of this host that lock, such as Requests() or On().
bool ScriptedHost::AwaitRequest(const std::function<bool(const Logged&)>& accept,
                                base::Duration within) const {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  return base::Wait(changed_, lock, base::Context().WithTimeout(within), [&] {
    for (; seen < log_.size(); ++seen) {
      if (accept(log_[seen])) return true;
    }
    return false;
  });
}

int ScriptedHost::Leases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

bool ScriptedHost::AwaitLeases(int n, base::Duration within) const {
  std::unique_lock lock(mu_);
  return base::Wait(changed_, lock, base::Context().WithTimeout(within),
                    [&] { return leases_ == n; });
}

Canned ScriptedHost::serve(const Logged& request) {
  Script script;
  {
    std::lock_guard lock(mu_);
    if (auto it = scripts_.find(request.op); !request.op.empty() && it != scripts_.end()) {
      // Copied so that the script runs unlocked: it may block, or call On() or Forget() on its own
      // operation, without a deadlock.
      script = it->second;
    }
  }
  if (script) return script(request);
  return {0, ""};
}

Canned ScriptedHost::passOn(const Logged& request, const base::Context& ctx) {
  std::string to;
  {
    std::lock_guard lock(mu_);
    to = pass_to_;
  }
  if (to.empty()) {
    return {404, Envelope(api::Code::NOT_FOUND, "no service of this host serves " + request.path,
                          "", "host.no_service_serves")};
  }
  httpclient::Options o;
  o.unix_socket = to;
  httpclient::Client http(o);
  httpclient::Request forward;
  forward.method = request.method;
  // The target carries the query as sent, so nothing is decoded and encoded again on the way.
  forward.url = std::string(kSocketBase) + request.target;
  forward.body = request.body;
  if (!request.body.empty()) forward.header.Set("Content-Type", "application/json");
  forward.header.Set("Accept", "application/json");
  // The caller's token belongs to this host; the other host gets its own, read anew for each
  // request so that a replaced token file takes effect.
  forward.header.Set("Authorization", "Bearer " + Trimmed(base::ReadFile(to + ".token")));
  // Uses the incoming request's context, so a forwarded long poll ends when its client goes away.
  // Only status and body are kept of the answer.
  httpclient::Response answer = http.Do(ctx, forward);
  return {answer.status, std::move(answer.body)};
}

}  // namespace quav::client::testing
