#include "app/daemon/serve.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/daemon/notices.h"
#include "app/daemon/private_files.h"
#include "app/daemon/web.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "server/api/fail/catalogue.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;

// What a lease answers before it holds the connection: exactly these 64 bytes.
constexpr std::string_view kLeaseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
static_assert(kLeaseHead.size() == 64);

// Why the host leaves.
enum class Why { kNone, kSwitch, kRestart, kUpdate };

// One of the events the serve loop waits for, the first one of which decides how it leaves.
struct Event {
  enum class Kind { kStopped, kIdle, kAgain, kSwitch } kind;
  bool update = false;  // for kIdle: the idle waiter decided to restart for an update
};

void RemoveFile(const std::string& path) noexcept { ::unlink(path.c_str()); }

// What is at the socket's path before this host binds it.
enum class AtSocket {
  kNothing,  // no file
  kDead,     // a file nobody listens on: the socket of a host that ended without its way out
  kServed,   // a listener: another host serves there
  kUnknown,  // the connect failed otherwise; what stands in the way is for the bind to say
};

// Connects to the path without waiting: taken, or held back by a full queue, means a listener.
AtSocket LookAtSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return AtSocket::kUnknown;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return AtSocket::kUnknown;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return AtSocket::kServed;
  }
  switch (errno) {
    case EAGAIN:
    case EINPROGRESS:
      return AtSocket::kServed;
    case ECONNREFUSED:
      return AtSocket::kDead;
    case ENOENT:
      return AtSocket::kNothing;
    default:
      return AtSocket::kUnknown;
  }
}

// The host's leaving as seen from one connection: stopped when the host begins to leave, through
// the one link its connection makes to the host-wide stop. Each read's cancellation at leaving
// (EndsWithHost) registers on it, so that concurrent requests never contend for the host-wide
// stop state, whose lock spins with yields: under many clients a yield there handed the processor
// to another thread for its whole slice, and such calls waited milliseconds.
class LeavingHere {
 public:
  explicit LeavingHere(const std::stop_token& leaving)
      : token_(source_.get_token()), link_(leaving, Relay{&source_}) {}
  LeavingHere(const LeavingHere&) = delete;
  LeavingHere& operator=(const LeavingHere&) = delete;

  const std::stop_token& token() const { return token_; }

 private:
  struct Relay {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_token token_;
  std::stop_callback<Relay> link_;
};

// Under this key the socket server's connection hook keeps each connection's LeavingHere.
constexpr char kLeavingHereKey = 0;

// The connection hook of the socket server: the stream connection (httpapi::StreamConnection),
// and the connection's own view of the host's leaving.
std::function<httpapi::ConnContext(httpapi::ConnContext, httpapi::Connection&)> SocketConnection(
    std::stop_token leaving) {
  return [leaving = std::move(leaving)](httpapi::ConnContext cc, httpapi::Connection& conn) {
    return httpapi::StreamConnection(std::move(cc), conn)
        .With(&kLeavingHereKey, std::make_shared<LeavingHere>(leaving));
  };
}

// The socket's handler: the token check, the reserved paths, and the hand-off to the gateway.
class SocketHandler : public base::http::Handler {
 public:
  // A foreign bearer token's plugin, as Host::AdmitPlugin tells it.
  using Admit =
      std::function<std::pair<std::string, bool>(std::string_view, const base::http::Request&)>;

  SocketHandler(std::shared_ptr<base::http::Handler> gateway, std::string bearer, Clients& clients,
                Notices& notices, std::stop_token stopping, const LeaveReason& why, Admit admit)
      : admit_(std::move(admit)),
        gateway_(std::move(gateway)),
        bearer_(std::move(bearer)),
        clients_(clients),
        notices_(notices),
        stopping_(std::move(stopping)),
        why_(why) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (SameSecret(r.header.Get("Authorization"), bearer_)) {
      plugin::service::WithCaller(r, "");
    } else if (!admitPlugin(w, r)) {
      return;
    }
    if (r.path == "/-/lease") return Lease(w, r);
    if (r.path == "/-/notices") {
      // A stream that the host would end at once is refused: the app waits for the next host.
      if (stopping_.stop_requested()) return httpapi::Fail(w, fail::DaemonHostLeaving());
      if (!httpapi::HoldLong(w)) return httpapi::Fail(w, httpapi::Busy());
      return notices_.Serve(w, r, stopping_);
    }
    if (r.path == "/-/web") return WebInfo(w);
    EndsWithHost(*gateway_, Leaving(w), w, r, &why_);
  }

  // The workbench whose launch URLs /-/web hands out, once it runs.
  void SetWeb(std::shared_ptr<Web> web) {
    std::lock_guard lock(mu_);
    web_ = std::move(web);
  }

 private:
  // The stop of the host's leaving as the request's connection sees it; the host-wide one for a
  // writer of another server.
  const std::stop_token& Leaving(base::http::ResponseWriter& w) const {
    if (auto* cw = dynamic_cast<httpapi::ConnectionWriter*>(&w)) {
      if (auto* here = static_cast<LeavingHere*>(cw->ConnectionContext().Value(&kLeavingHereKey))) {
        return here->token();
      }
    }
    return stopping_;
  }

  // A request with another token goes on only as a running plugin's, marked with its name, to
  // an operation it was granted; false when it was answered here.
  bool admitPlugin(base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string auth = r.header.Get("Authorization");
    std::pair<std::string, bool> who{"", false};
    if (admit_ && auth.starts_with("Bearer ")) {
      try {
        who = admit_(std::string_view(auth).substr(7), r);
      } catch (const fail::Error& e) {
        httpapi::Fail(w, e);
        return false;
      }
    }
    if (!who.second) {
      httpapi::Fail(w, fail::DaemonHostTokenRequired());
      return false;
    }
    plugin::service::WithCaller(r, who.first);
    return true;
  }

  // Holds the connection, and with it a client of the host, until the client closes it or sends
  // anything, the host begins to leave, or the server ends the request.
  void Lease(base::http::ResponseWriter& w, base::http::Request& r) {
    auto* hijacker = dynamic_cast<httpapi::Hijacker*>(&w);
    if (hijacker == nullptr) return httpapi::Fail(w, fail::DaemonLeasesNeedHijackableConnection());
    const bool background = r.raw_query == "background=1";
    // Once the host began to leave a lease would end as it is granted: its client is told to
    // start or join the next host instead.
    if (stopping_.stop_requested()) return httpapi::Fail(w, fail::DaemonHostLeaving());
    // With no long-lived place left the lease would take a request's: its client goes on
    // without it, its keeper asking again.
    if (!httpapi::HoldLong(w)) return httpapi::Fail(w, httpapi::Busy());
    if (!clients_.Hello(background)) return httpapi::Fail(w, fail::DaemonHostLeaving());
    std::shared_ptr<httpapi::Hijacked> conn;
    try {
      conn = hijacker->Hijack();
    } catch (const std::exception&) {
      clients_.Bye(background);
      return;
    }
    try {
      conn->Write(kLeaseHead);
    } catch (const std::exception&) {
      conn->Close();
      clients_.Bye(background);
      return;
    }
    {
      // The handler's own thread waits for the client's byte or hang-up: closing the connection
      // (from whichever thread leaves or ends the request) ends that wait.
      std::stop_callback on_leave(stopping_, [&conn] { conn->Close(); });
      std::stop_callback on_end(r.context.stop(), [&conn] { conn->Close(); });
      // Bytes sent right behind the request already end the lease, as any later byte does.
      if (conn->Buffered().empty()) {
        char byte;
        conn->Read(&byte, 1);
      }
    }
    conn->Close();
    clients_.Bye(background);
  }

  // A fresh launch URL of the workbench, or an empty one when none runs.
  void WebInfo(base::http::ResponseWriter& w) {
    std::shared_ptr<Web> web;
    {
      std::lock_guard lock(mu_);
      web = web_;
    }
    std::string url;
    if (web) {
      try {
        url = web->Address(clients_.clock().Steady());
      } catch (...) {
        return httpapi::Fail(w, std::current_exception());
      }
    }
    std::string body = "{\"url\":";
    base::json::AppendString(body, url);
    body += "}\n";
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    try {
      w.Write(body);
    } catch (const std::exception&) {
      // The client went away; nothing to tell it.
    }
  }

  const Admit admit_;
  const std::shared_ptr<base::http::Handler> gateway_;
  const std::string bearer_;
  Clients& clients_;
  Notices& notices_;
  const std::stop_token stopping_;
  const LeaveReason& why_;
  std::mutex mu_;  // guards web_
  std::shared_ptr<Web> web_;
};

// Makes the socket's folder when it is missing, private to the user, then listens.
void Listen(httpapi::Server& server, const std::string& socket) {
  std::string dir = std::filesystem::path(socket).parent_path().string();
  if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) base::MakeDirs(dir, 0700);
  server.ListenUnix(socket, 0600);
}

// A socket or token file left by a host that ended without its way out is replaced, never
// reused. A host that still answers there keeps both: this one refuses to start. Only a socket
// just found dead is removed; one that cannot be told is left for the bind to refuse.
AtSocket ClearSocketPath(const std::string& socket, const std::string& token_path) {
  const AtSocket found = LookAtSocket(socket);
  switch (found) {
    case AtSocket::kServed:
      throw base::Error(fmt::format(
          "daemon: another host serves on {}; stop it, or give this host a socket of its own "
          "(host.socket)",
          socket));
    case AtSocket::kDead:
      RemoveFile(socket);
      RemoveFile(token_path);
      break;
    case AtSocket::kNothing:
      RemoveFile(token_path);
      break;
    case AtSocket::kUnknown:
      break;
  }
  return found;
}

// The stop of the serve's context tells the loop it was stopped.
struct PushStopped {
  std::shared_ptr<base::Queue<Event>> events;
  void operator()() const { events->Push({Event::Kind::kStopped}); }
};

// One serve of a host, made by the steps Serve lists. The members are made in the order the steps
// need them and end in the reverse order, whichever step the serve leaves from: those after
// way_out first, then the way out itself (Leave), then those before it.
struct ServeState {
  ServeState(const base::Context& ctx, Host& host, const ServeOptions& opts)
      : host(host),
        opts(opts),
        serving(host.serving()),
        clients(serving.clients()),
        clock(clients.clock()),
        token_path(opts.Socket + ".token"),
        token(RandomHex(32)),
        found(ClearSocketPath(opts.Socket, token_path)),
        serve_scope(std::make_shared<base::CancelScope>(ctx)),
        serve_ctx(serve_scope->context()),
        can_restart(opts.Grace <= base::Duration::zero() && opts.Restart != nullptr) {}

  // Listens on the socket, with the handler that answers it.
  void ListenOnSocket();
  // Writes the token file beside the socket.
  void WriteToken();
  void CountStarter();
  // Begins the serving state, with the events the serve waits for.
  void Begin();
  // Starts the startup checks and the update routine, which run beside the serve.
  void StartRoutines();
  // Opens the web workbench, when one is asked for.
  void OpenWorkbench();
  // Opens the scope of the waits below, which the way out ends first.
  void OpenWaits();
  void WaitForUpdateAsks();
  void WaitForBackgroundUpdate();
  void WaitForIdleness();
  void WaitForSwitch();
  // Tells Ready the workbench's address, once every serving task runs.
  void TellReady();
  // Waits for the first event, and says why the host leaves.
  Why FirstEvent();
  // Ends the servers gracefully within ShutdownWithin, then says why the host left.
  void ShutDownFor(Why why);
  // The way out, run by way_out's end.
  void Leave() noexcept;

  Host& host;
  const ServeOptions& opts;
  Serving& serving;
  Clients& clients;
  base::TimeSource& clock;
  const std::string token_path;
  const std::string token;
  // What stood at the socket's path, seen and cleared before anything of this host's is made.
  const AtSocket found;
  // Why the host leaves, told before its stop is requested; it outlives everything that reads it.
  LeaveReason why_told;
  // Set when the host's stop function was called, rather than the run's context ending.
  std::shared_ptr<std::atomic<bool>> stop_asked = std::make_shared<std::atomic<bool>>(false);

  // What the way out ends and removes, in its order, whichever step it leaves from.
  std::shared_ptr<base::CancelScope> serve_scope;
  std::stop_source stopping;
  base::Tasks tasks;
  std::unique_ptr<httpapi::Server> server;
  std::unique_ptr<httpapi::Server> web_server;
  std::optional<base::CancelScope> wait_scope;
  bool token_written = false;
  bool begun = false;
  struct WayOut {
    ServeState* state;
    ~WayOut() { state->Leave(); }
  } way_out{this};

  httpapi::ServerOptions so;
  std::shared_ptr<SocketHandler> handler;
  httpapi::ServerOptions socket_so;
  const base::Context& serve_ctx;
  const bool can_restart;
  std::shared_ptr<base::Queue<Event>> events;
  std::function<void()> stop;
  std::function<void()> again;
  std::optional<std::stop_callback<PushStopped>> on_stop;
  std::function<base::Duration()> grace_now;
  std::string web_addr;
  base::Context wait_ctx;
};

void ServeState::ListenOnSocket() {
  so.head_timeout = 10s;
  // No write limit: a held event stream or long answer ends by its own deadlines or the host's
  // leaving, never because one write took a while.
  so.write_timeout = base::Duration::zero();
  so.connection_context = httpapi::StreamConnection;
  handler = std::make_shared<SocketHandler>(
      host.Handler(), "Bearer " + token, clients, serving.notices(), stopping.get_token(), why_told,
      [&host = host](std::string_view t, const base::http::Request& r) {
        return host.AdmitPlugin(t, r);
      });
  socket_so = so;
  socket_so.connection_context = SocketConnection(stopping.get_token());
  server = std::make_unique<httpapi::Server>(handler, socket_so);
  try {
    Listen(*server, opts.Socket);
  } catch (const std::exception& e) {
    server.reset();
    throw base::Error(fmt::format("daemon: listen on {}: {}", opts.Socket, e.what()),
                      std::current_exception());
  }
  // ListenUnix has set the socket's mode already.
}

void ServeState::WriteToken() {
  WritePrivate(token_path, token);
  token_written = true;
}

// The UI that started this host counts as a client until it stops waiting.
void ServeState::CountStarter() {
  if (!opts.Starter) return;
  clients.Hello(false);
  tasks.Start(
      [starter = opts.Starter, &serve_ctx = serve_ctx, &clients = clients](std::stop_token) {
        starter->Wait(serve_ctx);
        clients.Bye(false);
      });
}

void ServeState::Begin() {
  events = std::make_shared<base::Queue<Event>>();
  stop = [serve_scope = serve_scope, asked = stop_asked] {
    asked->store(true);
    serve_scope->Cancel();
  };
  if (can_restart) {
    again = [fired = std::make_shared<std::atomic<bool>>(false), events = events] {
      if (!fired->exchange(true)) events->Push({Event::Kind::kAgain});
    };
  }
  on_stop.emplace(serve_ctx.stop(), PushStopped{events});

  grace_now = opts.GraceNow;
  if (!grace_now) grace_now = [grace = opts.Grace] { return grace; };
  serving.Begin(grace_now, can_restart, std::move(stop), std::move(again));
  begun = true;
}

void ServeState::StartRoutines() {
  // The startup device checks run while the host serves, and end with the serve.
  host.StartStartupChecks(serve_ctx);
  // The automatic update routine, on a task of its own until the serve ends.
  tasks.Start([&host = host, serve_ctx = serve_ctx](std::stop_token) {
    try {
      host.CheckForUpdate(serve_ctx);
    } catch (const std::exception&) {
      // A pass never fails the routine; what is left is the serve's end.
    }
  });
}

void ServeState::OpenWorkbench() {
  if (opts.Web.empty()) return;
  const WebKept kept = ReadWebKept(opts.WebKeep);
  auto door = std::make_shared<WebDoor>();
  web_server = std::make_unique<httpapi::Server>(door, so);
  try {
    web_addr = ListenWebAt(*web_server, opts.Web, kept.addr);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("daemon: web workbench on {}: {}", opts.Web, e.what()),
                      std::current_exception());
  }
  std::shared_ptr<Web> web = Web::New(web_addr, kept, opts.OpenWithin, host.Handler(), opts.Assets,
                                      opts.Remember, clients, stopping.get_token());
  web->SetLanguage(opts.Language);
  web->SetLeaveReason(&why_told);
  web->Keep(opts.WebKeep);
  door->Open(web);
  handler->SetWeb(std::move(web));
}

void ServeState::OpenWaits() {
  wait_scope.emplace(serve_ctx);
  wait_ctx = wait_scope->context().On(clock);
}

// A person's update: leave for it once no session is busy, or at once when asked to.
void ServeState::WaitForUpdateAsks() {
  if (!can_restart) return;
  if (std::shared_ptr<const base::Signal> asked = host.UpdateRestartRequested()) {
    tasks.Start([asked, busy = opts.Busy, wait_ctx = wait_ctx, events = events](std::stop_token) {
      if (!asked->Wait(wait_ctx)) return;
      try {
        for (;;) {
          std::shared_ptr<const base::Signal> moved = busy.Changed ? busy.Changed() : nullptr;
          if (!busy.Busy || !busy.Busy()) break;
          if (!moved || !moved->Wait(wait_ctx)) return;
        }
      } catch (const std::exception&) {
        return;
      }
      events->Push({Event::Kind::kIdle, true});
    });
  }
  if (std::shared_ptr<const base::Signal> now = host.UpdateRestartNow()) {
    tasks.Start([now, wait_ctx = wait_ctx, events = events](std::stop_token) {
      if (now->Wait(wait_ctx)) events->Push({Event::Kind::kIdle, true});
    });
  }
}

// A background update waits beside the grace, which a UI-started host still follows.
void ServeState::WaitForBackgroundUpdate() {
  if (opts.Grace <= base::Duration::zero() && opts.Restart &&
      opts.RestartIdle > base::Duration::zero()) {
    tasks.Start(
        [&opts = opts, &clients = clients, wait_ctx = wait_ctx, events = events](std::stop_token) {
          try {
            WaitToRestart(wait_ctx, clients, opts.RestartIdle, opts.Restart);
          } catch (const std::exception&) {
            return;  // the wait ended with the serve
          }
          events->Push({Event::Kind::kIdle, true});
        });
  }
}

void ServeState::WaitForIdleness() {
  tasks.Start([&opts = opts, &clients = clients, grace_now = grace_now, wait_ctx = wait_ctx,
               events = events](std::stop_token) {
    Event e{Event::Kind::kIdle};
    try {
      if (opts.GraceNow) {
        WaitForIdle(wait_ctx, clients, grace_now, opts.Busy.Busy, opts.Busy.Changed);
      } else {
        WaitForIdle(wait_ctx, clients, opts.Grace, opts.Busy.Busy, opts.Busy.Changed);
      }
    } catch (const std::exception&) {
      // A wait that ended with the serve leaves the reason to what ended it, which tells its own
      // event; a probe that failed makes the host leave as idle.
      if (wait_ctx.Cancelled()) return;
    }
    events->Push(e);
  });
}

void ServeState::WaitForSwitch() {
  tasks.Start([&host = host, wait_ctx = wait_ctx, events = events](std::stop_token) {
    if (host.switching().Pop(wait_ctx)) events->Push({Event::Kind::kSwitch});
  });
}

void ServeState::TellReady() {
  if (opts.Ready) opts.Ready(web_addr.empty() ? "" : "http://" + web_addr + "/");
}

Why ServeState::FirstEvent() {
  Why why = Why::kNone;
  const Event first = *events->Pop();
  switch (first.kind) {
    case Event::Kind::kStopped:
      why_told.Set(stop_asked->load() ? "stop" : "signal");
      break;
    case Event::Kind::kIdle:
      if (first.update) why = Why::kUpdate;
      why_told.Set(first.update ? "update" : "idle");
      break;
    case Event::Kind::kAgain:
      why = Why::kRestart;
      why_told.Set("restart");
      break;
    case Event::Kind::kSwitch:
      why = Why::kSwitch;
      why_told.Set("switch");
      break;
  }
  if (opts.Leaving && why_told.Get() != nullptr) opts.Leaving(why_told.Get());
  return why;
}

void ServeState::ShutDownFor(Why why) {
  // Held leases end and reads are cancelled before the server is asked to end gracefully, and
  // every desktop app's notice stream is closed by then.
  stopping.request_stop();
  serving.notices().CloseAll();
  const base::Context down = base::Context().On(clock).WithTimeout(opts.ShutdownWithin);
  bool ran_out = false;
  std::vector<GracefulEndRanOut::Held> held;
  // What still holds a server that ran out is told before it is closed.
  auto ends = [&](httpapi::Server& s) {
    if (s.Shutdown(down)) return;
    ran_out = true;
    for (httpapi::Server::Unanswered& u : s.InProgress()) held.push_back(std::move(u));
    if (opts.Overran) opts.Overran();
    s.Close();
  };
  if (web_server) ends(*web_server);
  ends(*server);
  if (ran_out && why == Why::kNone) throw GracefulEndRanOut(opts.ShutdownWithin, std::move(held));
  switch (why) {
    case Why::kNone:
      return;
    case Why::kSwitch:
      throw base::Error(ErrLeftToSwitch);
    case Why::kRestart:
      throw base::Error(ErrLeftToRestart);
    case Why::kUpdate:
      throw base::Error(ErrLeftToUpdate);
  }
}

void ServeState::Leave() noexcept {
  if (wait_scope) wait_scope->Cancel();
  // Leaving by no event of the serve's own: a step failed.
  why_told.Set("failure");
  serve_scope->Cancel();
  stopping.request_stop();
  if (token_written) RemoveFile(token_path);
  if (web_server) web_server->Close();
  if (server) {
    server->Close();
    RemoveFile(opts.Socket);
  }
  tasks.Close();
  if (begun) serving.End();
}

}  // namespace

namespace {

std::string RanOutText(base::Duration within, const std::vector<GracefulEndRanOut::Held>& held) {
  std::string text = fmt::format("daemon: the graceful end of the host's servers ran out after {}",
                                 base::FormatDuration(within));
  for (size_t i = 0; i < held.size(); ++i) {
    text += i == 0 ? " with " : ", ";
    text += held[i].request;
    text += held[i].client_stalls ? " (its client stopped reading the answer)"
                                  : " (its handler still at work)";
  }
  if (!held.empty()) text += " still being answered";
  return text;
}

}  // namespace

GracefulEndRanOut::GracefulEndRanOut(base::Duration within, std::vector<Held> held)
    : base::Error(RanOutText(within, held),
                  std::make_exception_ptr(base::Error(base::ErrDeadlineExceeded))),
      within_(within),
      held_(std::move(held)) {}

void Serve(const base::Context& ctx, Host& host, ServeOptions opts) {
  ServeState s(ctx, host, opts);
  s.ListenOnSocket();
  s.WriteToken();
  s.CountStarter();
  s.Begin();
  s.StartRoutines();
  s.OpenWorkbench();
  s.OpenWaits();
  s.WaitForUpdateAsks();
  s.WaitForBackgroundUpdate();
  s.WaitForIdleness();
  s.WaitForSwitch();
  host.StartPlugins();
  s.TellReady();
  s.ShutDownFor(s.FirstEvent());
}

}  // namespace quav::daemon
