#include "app/daemon/serve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/daemon/host.h"
#include "app/daemon/notices.h"
#include "app/daemon/web.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/fail/catalogue.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Client;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A real-time bound that only turns a wait that never ends into a failed test.
base::Context Bound() { return base::Context().WithTimeout(60s); }

constexpr std::string_view kLeaseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

// A lease's connection as raw bytes. Each read waits at most 10 s for data.
class RawConn {
 public:
  explicit RawConn(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw base::ErrnoError("connecting to " + path, errno);
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view bytes) { ASSERT_EQ(base::WriteAll(fd_, bytes), 0); }
  // Up to n bytes: fewer only when the connection ended or nothing came for 10 s.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[256];
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Whether the host ends the connection (within 10 s) without sending anything more.
  bool Ended() { return Read(1).empty(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The gateway's stand-in: /ok answers at once; GET /slow waits until its request is cancelled
// and answers nothing, /slow/failed, /slow/own and /slow/result the same and then a failure of
// the host's own (as a call cut short by its context is), a module's own refusal for its work
// cut short by the leaving, or a result; POST /write waits until the test lets it answer.
class Gateway : public base::http::Handler {
 public:
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.path.starts_with("/slow")) {
      {
        std::lock_guard lock(mu_);
        ++slow_in_;
      }
      slow_in_cv_.notify_all();
      slow_arrived.Notify();
      base::Signal never;
      never.Wait(r.context);
      slow_cancelled.Notify();
      if (r.path == "/slow/failed") {
        httpapi::Fail(w, std::make_exception_ptr(base::ContextError(r.context)));
      } else if (r.path == "/slow/own") {
        httpapi::Fail(w, fail::HostHostLeavingHandoffAskAgain());
      } else if (r.path == "/slow/result") {
        w.WriteHeader(200);
        w.Write("what there was");
      }
      return;
    }
    if (r.path == "/host/v1/events") {
      // As the host's stream does: a first event, then the wait for the end.
      httpapi::Stream(w, r, [&](httpapi::EventSender& send) {
        send.SendJSON("event", "{}");
        base::Signal never;
        never.Wait(r.context);
      });
      return;
    }
    if (r.path == "/write") {
      write_arrived.Notify();
      if (!write_release.Wait(r.context)) return;
      w.WriteHeader(200);
      w.Write("written");
      return;
    }
    w.WriteHeader(200);
    w.Write("ok");
  }

  // Waits until n reads of /slow... have arrived in all.
  bool AwaitSlow(int n) {
    std::unique_lock lock(mu_);
    return slow_in_cv_.wait_for(lock, 60s, [&] { return slow_in_ >= n; });
  }

  base::Signal slow_arrived, slow_cancelled, write_arrived, write_release;

 private:
  std::mutex mu_;  // guards slow_in_
  std::condition_variable slow_in_cv_;
  int slow_in_ = 0;
};

// A busy probe whose answer the test sets, and which says when it was asked after reading it.
class BusyFake {
 public:
  BusyProbe Probe() {
    return {[this] {
              bool busy = busy_.load();
              std::lock_guard lock(mu_);
              ++asked_;
              asked_cv_.notify_all();
              return busy;
            },
            [this] {
              std::lock_guard lock(mu_);
              return std::shared_ptr<const base::Signal>(changed_);
            }};
  }
  void Set(bool busy) {
    busy_ = busy;
    std::shared_ptr<base::Signal> was;
    {
      std::lock_guard lock(mu_);
      was = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    was->Notify();
  }
  // Waits until the probe has been asked more than n times.
  void AwaitAsked(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(asked_cv_.wait_for(lock, 60s, [&] { return asked_ > n; }));
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::atomic<bool> busy_{false};
  std::mutex mu_;  // guards asked_ and changed_
  std::condition_variable asked_cv_;
  int asked_ = 0;
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

class ServeTest : public ::testing::Test {
 protected:
  ~ServeTest() override {
    if (auto stop = host_->serving().Stopper()) stop();
    // A test that failed while a write was held.
    if (post_.joinable()) {
      gateway_->write_release.Notify();
      post_.join();
    }
  }

  // Serves on a thread of its own until Serve returns; returns once the host is ready.
  void Start(ServeOptions opts = {}, base::Context run = {}) {
    opts.Socket = socket_;
    auto ready = std::make_shared<base::Signal>();
    opts.Ready = [this, ready, has_web = !opts.Web.empty()](const std::string& web) {
      if (!has_web) {
        EXPECT_EQ(web, "");
      }
      ready_url_ = web;
      ready->Notify();
    };
    done_ = std::make_shared<base::Signal>();
    serve_ = std::jthread([this, opts = std::move(opts), run, done = done_]() mutable {
      try {
        Serve(run, *host_, std::move(opts));
      } catch (...) {
        result_ = std::current_exception();
      }
      done->Notify();
    });
    ASSERT_TRUE(ready->Wait(Bound())) << "the host never got ready";
  }

  // Waits for Serve to return; its failure, null when it returned none.
  std::exception_ptr Result() {
    if (!done_->Wait(Bound())) {
      ADD_FAILURE() << "Serve never returned";
      return nullptr;
    }
    serve_.join();
    return result_;
  }

  std::string Token() { return base::ReadFile(socket_ + ".token"); }
  Headers Auth() { return {{"Authorization", "Bearer " + Token()}}; }
  Clients& clients() { return host_->serving().clients(); }

  // Waits (on the count's own signal) until the count of clients is n.
  void AwaitCount(int n) {
    for (;;) {
      Quiet q = clients().Presence();
      if (clients().Count() == n) return;
      ASSERT_TRUE(q.Changed->Wait(Bound())) << "the count stayed at " << clients().Count();
    }
  }

  // A held lease, once the host has answered its head.
  std::unique_ptr<RawConn> Lease(std::string_view query = {}) {
    auto c = std::make_unique<RawConn>(socket_);
    std::string target = "/-/lease";
    if (!query.empty()) target += "?" + std::string(query);
    c->Send("GET " + target + " HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " + Token() +
            "\r\n\r\n");
    EXPECT_EQ(c->Read(kLeaseHead.size()), kLeaseHead);
    return c;
  }

  // A follower of the notice stream, once the host has answered its head and counts it.
  std::unique_ptr<RawConn> Follow() {
    Notices& notices = host_->serving().notices();
    const size_t before = notices.Followers();
    auto c = std::make_unique<RawConn>(socket_);
    c->Send("GET /-/notices HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " + Token() +
            "\r\n\r\n");
    EXPECT_EQ(c->Read(kNoticesHead.size()), kNoticesHead);
    EXPECT_TRUE(platform::testing::Await([&] { return notices.Followers() == before + 1; }));
    return c;
  }

  // Sends a POST /write on a thread of its own; returns once the gateway holds it.
  void HoldAWrite() {
    write_.emplace(Client::Unix(socket_));
    post_ = std::thread([this] {
      try {
        written_ = write_->Do("POST", "/write", "data", Auth());
      } catch (const base::Error& e) {
        ADD_FAILURE() << e.what();
      }
    });
    ASSERT_TRUE(gateway_->write_arrived.Wait(Bound()));
  }
  // Lets the held write answer; its answer, none when it failed.
  std::optional<httpapi::testing::Response> ReleaseTheWrite() {
    gateway_->write_release.Notify();
    post_.join();
    return written_;
  }

  base::TempDir dir_;
  // In a folder that does not exist yet: Serve makes it.
  const std::string socket_ = dir_.path() + "/run/host.sock";
  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  std::shared_ptr<Gateway> gateway_ = std::make_shared<Gateway>();
  std::unique_ptr<Host> host_ = Host::ForServing(gateway_, &clock_);
  std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  std::exception_ptr result_;  // written before done_ fires, read after
  std::string ready_url_;      // written before the host is ready, read after
  std::jthread serve_;
  // The write HoldAWrite sends, and its answer: written on its thread, read after the join.
  std::optional<Client> write_;
  std::optional<httpapi::testing::Response> written_;
  std::thread post_;
};

// One request to a workbench at its address ("127.0.0.1:<port>"), with that Host.
httpapi::testing::Response WebDo(const std::string& addr, std::string_view method,
                                 const std::string& target, const Headers& headers = {}) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, addr);
  for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
  text += "\r\n";
  auto c = Client::TCP(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  c.SendRaw(text);
  return c.Read(method == "HEAD");
}

std::string ReasonKey(const httpapi::testing::Response& r) {
  auto e = nlohmann::json::parse(r.body, nullptr, false);
  if (e.is_discarded() || !e.contains("error")) return "(no envelope: " + r.body + ")";
  return e["error"]["reason"].value("key", "");
}

mode_t ModeOf(const std::string& path, mode_t* type = nullptr) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  if (type) *type = st.st_mode & S_IFMT;
  return st.st_mode & 07777;
}

TEST_F(ServeTest, ReplacesStaleFilesWithAPrivateSocketAndTokenAndRemovesThemOnLeaving) {
  base::MakeDirs(dir_.path() + "/run", 0700);
  base::WriteFileAtomic(socket_, "left by a crashed host", 0644);
  base::WriteFileAtomic(socket_ + ".token", "stale", 0644);
  Start();

  const std::string token = Token();
  ASSERT_EQ(token.size(), 64u);
  for (char ch : token) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << token;
  EXPECT_EQ(ModeOf(socket_ + ".token"), 0600u);
  mode_t type = 0;
  EXPECT_EQ(ModeOf(socket_, &type), 0600u);
  EXPECT_EQ(type, static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).status, 200);

  host_->serving().Stopper()();
  EXPECT_EQ(Result(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(socket_ + ".token"));
  EXPECT_FALSE(std::filesystem::exists(socket_));

  // The next serve makes a token of its own.
  Start();
  EXPECT_NE(Token(), token);
  host_->serving().Stopper()();
  EXPECT_EQ(Result(), nullptr);
}

// A socket file left by a host that died, with nobody listening on it any more.
void LeaveDeadSocket(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
}

// A gateway that answers every request with its own name.
class Named : public base::http::Handler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request&) override {
    w.WriteHeader(200);
    w.Write(name_);
  }

 private:
  const std::string name_;
};

// Two hosts of two stores given one socket: the second refuses to start and leaves the first's
// socket and token alone, so the first's clients still reach the first's store.
TEST_F(ServeTest, ASecondHostRefusesTheSocketOfOneThatServes) {
  base::MakeDirs(dir_.path() + "/run", 0700);
  LeaveDeadSocket(socket_);
  base::WriteFileAtomic(socket_ + ".token", "stale", 0600);
  Start();  // the dead one's socket and token are replaced
  const std::string token = Token();
  ASSERT_EQ(token.size(), 64u);

  base::FakeTime other_clock{base::FromUnixMilli(1'700'000'000'000)};
  std::unique_ptr<Host> other = Host::ForServing(std::make_shared<Named>("other"), &other_clock);
  std::exception_ptr refused;
  try {
    // Were it to serve, it would stop at once rather than hold the test.
    Serve(base::Context(), *other,
          {.Socket = socket_, .Ready = [&](const std::string&) { other->serving().Stopper()(); }});
  } catch (...) {
    refused = std::current_exception();
  }
  ASSERT_TRUE(refused) << "the second host served on the first one's socket";
  EXPECT_EQ(base::TextOf(refused), "daemon: another host serves on " + socket_ +
                                       "; stop it, or give this host a socket of its own "
                                       "(host.socket)");
  EXPECT_FALSE(other->serving().Stopper());

  EXPECT_EQ(Token(), token);
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).body, "ok");
  host_->serving().Stopper()();
  EXPECT_EQ(Result(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(std::filesystem::exists(socket_ + ".token"));
}

TEST_F(ServeTest, MakesAMissingSocketFolderPrivate) {
  Start();
  EXPECT_EQ(ModeOf(dir_.path() + "/run"), 0700u);
}

TEST_F(ServeTest, AnswersOnlyTheExactToken) {
  Start();
  const std::string token = Token();
  struct Case {
    std::string name;
    std::optional<std::string> header;
  } cases[] = {
      {"none", std::nullopt},
      {"empty", ""},
      {"the token alone", token},
      {"something added", "Bearer " + token + "0"},
      {"one digit short", "Bearer " + token.substr(0, 63)},
      {"one digit changed", "Bearer " + token.substr(0, 63) + (token[63] == '0' ? "1" : "0")},
      {"lower-case scheme", "bearer " + token},
      {"upper-case scheme", "BEARER " + token},
      {"two spaces", "Bearer  " + token},
  };
  for (const std::string path : {"/ok", "/-/lease", "/-/web", "/-/notices"}) {
    for (const Case& c : cases) {
      Headers h;
      if (c.header) h.emplace_back("Authorization", *c.header);
      httpapi::testing::Response r = Client::Unix(socket_).Do("GET", path, {}, h);
      EXPECT_EQ(r.status, 401) << path << ", " << c.name;
      EXPECT_EQ(ReasonKey(r), "daemon.host_s_token_required") << path << ", " << c.name;
    }
  }
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).body, "ok");
  EXPECT_EQ(clients().Count(), 0) << "no refused lease counts";
}

TEST_F(ServeTest, ReservedPathsWithoutAWorkbench) {
  Start();
  httpapi::testing::Response web = Client::Unix(socket_).Do("GET", "/-/web?x=1", {}, Auth());
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(web.body), nlohmann::json({{"url", ""}}));

  // Reserved by their exact path only.
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/-/web/x", {}, Auth()).body, "ok");
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/-/lease/", {}, Auth()).body, "ok");
}

TEST_F(ServeTest, TheNoticeStreamGivesTheHostsNoticesToTheApp) {
  Start();
  Notices& notices = host_->serving().notices();
  auto app = Follow();
  notices.Tell({.Title = "Fix the tests needs you", .Body = "May I?", .Session = "s-1"});
  EXPECT_EQ(app->Read(68), R"({"title":"Fix the tests needs you","body":"May I?","session":"s-1"})"
                           "\n");
  EXPECT_EQ(clients().Count(), 0) << "a follower is no client of the host";
  app->Close();
  ASSERT_TRUE(platform::testing::Await([&] { return notices.Followers() == 0; }));
  EXPECT_TRUE(base::Throws([&] { notices.Tell({.Title = "T"}); }, ErrNoDesktopApp));
}

// On leaving, the apps' notice streams are closed before the server's graceful end, which a
// write under way holds up here.
TEST_F(ServeTest, LeavingClosesTheNoticeStreamsFirst) {
  Start();
  auto a = Follow();
  auto b = Follow();
  ASSERT_NO_FATAL_FAILURE(HoldAWrite());

  host_->serving().Stopper()();
  EXPECT_TRUE(a->Ended());
  EXPECT_TRUE(b->Ended());
  EXPECT_FALSE(done_->Notified()) << "the server has not ended yet";
  EXPECT_EQ(host_->serving().notices().Followers(), 0u);

  const std::optional<httpapi::testing::Response> written = ReleaseTheWrite();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200);
  EXPECT_EQ(Result(), nullptr);
}

TEST_F(ServeTest, OnlyExactlyBackgroundOneMakesABackgroundLease) {
  Start();
  struct Case {
    std::string query;
    bool background;
  } cases[] = {
      {"background=1", true},      {"", false},
      {"background=0", false},     {"background=10", false},
      {"Background=1", false},     {"background=%31", false},
      {"x=1&background=1", false}, {"background=1&x=1", false},
      {"background=1&", false},
  };
  for (const Case& c : cases) {
    auto lease = Lease(c.query);
    EXPECT_EQ(clients().Count(), 1) << c.query;
    EXPECT_EQ(clients().Background(), c.background ? 1 : 0) << c.query;
    lease->Close();
    AwaitCount(0);
  }
}

TEST_F(ServeTest, ALeaseEndsWhenItsClientSendsAnythingOrGoes) {
  Start();
  auto sends = Lease();
  auto goes = Lease();
  EXPECT_EQ(clients().Count(), 2);
  sends->Send("x");
  EXPECT_TRUE(sends->Ended());
  AwaitCount(1);
  goes->Close();
  AwaitCount(0);

  // A byte sent right behind the request ends the lease just the same.
  RawConn eager(socket_);
  eager.Send("GET /-/lease HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " + Token() +
             "\r\n\r\nx");
  EXPECT_EQ(eager.Read(kLeaseHead.size()), kLeaseHead);
  EXPECT_TRUE(eager.Ended());
  AwaitCount(0);
}

TEST_F(ServeTest, GraceZeroNeverIdlesOut) {
  Start({.Grace = 0s});
  clock_.Advance(24h);
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).status, 200);
  Lease()->Close();
  AwaitCount(0);
  clock_.Advance(24h);
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).status, 200);
  EXPECT_FALSE(done_->Notified());
  host_->serving().Stopper()();
  EXPECT_EQ(Result(), nullptr);
}

// A grace that follows a setting is read again as the clients come and go: the command that
// changed it is one of them, and the host leaves the new grace after it.
TEST_F(ServeTest, ALiveGraceIsReadAgainAsTheClientsChange) {
  std::atomic<int> seconds{0};
  std::atomic<int> read{0};
  Start({.Grace = 0s, .GraceNow = [&] {
           ++read;
           return seconds.load() * 1s;
         }});
  // The idle waiter has read the grace of 0, and waits for the clients to change.
  ASSERT_TRUE(platform::testing::Await([&] { return read.load() > 0; }));
  clock_.Advance(24h);
  EXPECT_EQ(host_->serving().Grace(), 0s);
  seconds = 10;
  EXPECT_EQ(host_->serving().Grace(), 10s) << "the status reads it too";
  Lease()->Close();
  AwaitCount(0);
  clock_.AwaitSleepers(1);
  clock_.Advance(9s);
  clock_.AwaitSleepers(1);
  EXPECT_FALSE(done_->Notified());
  clock_.Advance(1s);
  EXPECT_EQ(Result(), nullptr);
}

TEST_F(ServeTest, LeavesAFullGraceAfterTheBusyStateEnds) {
  BusyFake busy;
  busy.Set(true);
  Start({.Grace = 10s, .Busy = busy.Probe()});

  clock_.AwaitSleepers(1);  // the idle waiter waits out the grace
  const int asked = busy.Asked();
  clock_.Advance(10s);
  busy.AwaitAsked(asked);  // it found the sessions busy, and waits for them
  clock_.Advance(1h);
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).status, 200);
  EXPECT_FALSE(done_->Notified());

  busy.Set(false);
  clock_.AwaitSleepers(1);  // a full grace again from now
  clock_.Advance(9s);
  clock_.AwaitSleepers(1);
  EXPECT_FALSE(done_->Notified());
  clock_.Advance(1s);
  EXPECT_EQ(Result(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(ServeTest, ALeaseAfterTheHostDecidedToLeaveIsRefused) {
  Start({.Grace = 10s});
  // What the idle waiter does the moment it decides: the count is marked leaving.
  ASSERT_TRUE(clients().Leave(false, 0s));
  httpapi::testing::Response r = Client::Unix(socket_).Do("GET", "/-/lease", {}, Auth());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ReasonKey(r), "daemon.host_leaving");
  EXPECT_EQ(clients().Count(), 0);
}

TEST_F(ServeTest, TheRestartFunctionLeavesOnceAndIsGoneAfter) {
  Start({.Grace = 0s, .Restart = [] { return false; }});
  ASSERT_TRUE(host_->serving().CanRestart());
  std::function<void()> again = host_->serving().Restarter();
  ASSERT_TRUE(again);
  again();
  again();
  std::exception_ptr e = Result();
  EXPECT_TRUE(base::Is(e, ErrLeftToRestart)) << base::TextOf(e);
  EXPECT_EQ(base::TextOf(e), "daemon: the host left to start again");
  EXPECT_FALSE(host_->serving().Restarter());
  EXPECT_FALSE(host_->serving().Stopper());
  again();  // a late call finds nobody to restart and does no harm
  EXPECT_TRUE(host_->serving().CanRestart()) << "kept from the last serve";
}

TEST_F(ServeTest, NoRestartFunctionWithAGraceOrWithoutARestartCheck) {
  Start({.Grace = 5s, .Restart = [] { return true; }});
  EXPECT_FALSE(host_->serving().Restarter());
  EXPECT_EQ(host_->serving().Grace(), 5s);
  host_->serving().Stopper()();
  EXPECT_EQ(Result(), nullptr);
}

TEST_F(ServeTest, TwoSwitchRequestsLeaveOnce) {
  host_->RequestSwitch();
  host_->RequestSwitch();
  Start();
  std::exception_ptr e = Result();
  EXPECT_TRUE(base::Is(e, ErrLeftToSwitch)) << base::TextOf(e);
  EXPECT_EQ(host_->switching().Size(), 0u) << "the second request was dropped, not kept";
}

TEST_F(ServeTest, AnUpdateRestartLeavesWithTheUpdateError) {
  Start({.Grace = 0s, .Restart = [] { return true; }, .RestartIdle = 1min});
  auto lease = Lease("background=1");
  clock_.AwaitSleepers(1);
  clock_.Advance(1min);
  std::exception_ptr e = Result();
  EXPECT_TRUE(base::Is(e, ErrLeftToUpdate)) << base::TextOf(e);
  EXPECT_TRUE(lease->Ended());
}

// Leaving: the held lease is closed by the host, a pending read is cancelled at once, and a
// write under way may still finish.
TEST_F(ServeTest, LeavingEndsLeasesAndReadsButLetsAWriteFinish) {
  Start();
  auto lease = Lease();

  Client slow = Client::Unix(socket_);
  std::thread read_slow([&] {
    try {
      slow.Do("GET", "/slow", {}, Auth());
    } catch (const base::Error&) {
      // Cancelled unanswered.
    }
  });
  ASSERT_TRUE(gateway_->slow_arrived.Wait(Bound()));
  ASSERT_NO_FATAL_FAILURE(HoldAWrite());

  host_->serving().Stopper()();
  EXPECT_TRUE(lease->Ended());
  EXPECT_TRUE(gateway_->slow_cancelled.Wait(Bound()));
  EXPECT_FALSE(done_->Notified()) << "the write is still under way";
  AwaitCount(0);

  const std::optional<httpapi::testing::Response> written = ReleaseTheWrite();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200);
  EXPECT_EQ(written->body, "written");
  EXPECT_EQ(Result(), nullptr);
  read_slow.join();
}

// Every read the host's leaving cuts short is answered: with its result when it has one, and
// otherwise, when it would answer nothing or the failure its cut caused, with the refusal that
// says the host is leaving, a module's own saying so staying as it is. Leases and notice streams
// asked for once the host began to leave are refused the same way, rather than granted and ended at
// once.
TEST_F(ServeTest, EveryRequestReadWhileTheHostLeavesIsAnswered) {
  Start();
  ASSERT_NO_FATAL_FAILURE(HoldAWrite());
  struct Read {
    std::string path;
    int status;
    std::string key;  // of the refusal; empty for the result
    std::optional<httpapi::testing::Response> got;
  } reads[] = {
      {"/slow", 503, "daemon.host_leaving", {}},
      {"/slow/failed", 503, "daemon.host_leaving", {}},
      {"/slow/own", 503, "host.host_leaving_handoff_ask_again", {}},
      {"/slow/result", 200, "", {}},
  };
  const std::string token = Token();
  std::vector<std::jthread> readers;
  for (Read& read : reads) {
    readers.emplace_back([&, this] {
      try {
        read.got = Client::Unix(socket_).Do("GET", read.path, {}, Auth());
      } catch (const base::Error& e) {
        ADD_FAILURE() << read.path << ": " << e.what();
      }
    });
  }
  ASSERT_TRUE(gateway_->AwaitSlow(4));
  // Connected before the host began to leave, sent after.
  RawConn lease(socket_), notices(socket_);

  host_->serving().Stopper()();
  for (std::jthread& t : readers) t.join();
  for (const Read& read : reads) {
    SCOPED_TRACE(read.path);
    ASSERT_TRUE(read.got);
    EXPECT_EQ(read.got->status, read.status);
    if (read.key.empty()) {
      EXPECT_EQ(read.got->body, "what there was");
    } else {
      EXPECT_EQ(ReasonKey(*read.got), read.key);
    }
  }
  for (auto [conn, path] : {std::pair{&lease, "/-/lease"}, std::pair{&notices, "/-/notices"}}) {
    SCOPED_TRACE(path);
    conn->Send(fmt::format("GET {} HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer {}\r\n\r\n",
                           path, token));
    const std::string answer = conn->Read(4096);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("daemon.host_leaving"), std::string::npos) << answer;
  }
  EXPECT_EQ(clients().Count(), 0);
  EXPECT_FALSE(done_->Notified()) << "the write is still under way";

  const std::optional<httpapi::testing::Response> written = ReleaseTheWrite();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200);
  EXPECT_EQ(Result(), nullptr);
}

// The host's event stream ends, whatever makes the host leave, with a last frame that says why.
TEST_F(ServeTest, AnEventStreamEndsSayingWhyTheHostLeft) {
  struct Case {
    std::string why;
    ServeOptions opts;
    std::function<void(std::stop_source& run)> leave;
  };
  const Case cases[] = {
      {"stop", {}, [&](std::stop_source&) { host_->serving().Stopper()(); }},
      {"signal", {}, [](std::stop_source& run) { run.request_stop(); }},
      {"restart",
       {.Grace = 0s, .Restart = [] { return false; }},
       [&](std::stop_source&) { host_->serving().Restarter()(); }},
      {"switch", {}, [&](std::stop_source&) { host_->RequestSwitch(); }},
      // A host with a grace is waited on for idleness meanwhile; that wait ending with the serve
      // is no reason of its own to leave.
      {"stop",
       {.Grace = 10s},
       [&](std::stop_source&) {
         clock_.AwaitSleepers(1);
         host_->serving().Stopper()();
       }},
      {"signal",
       {.Grace = 10s},
       [&](std::stop_source& run) {
         clock_.AwaitSleepers(1);
         run.request_stop();
       }},
      {"idle",
       {.Grace = 10s},
       [&](std::stop_source&) {
         clock_.AwaitSleepers(1);
         clock_.Advance(10s);
       }},
      {"update",
       {.Grace = 0s, .Restart = [] { return true; }, .RestartIdle = 1min},
       [&](std::stop_source&) {
         clock_.AwaitSleepers(1);
         clock_.Advance(1min);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    host_ = Host::ForServing(gateway_, &clock_);
    std::stop_source run;
    Start(c.opts, base::Context(run.get_token()));
    std::unique_ptr<RawConn> lease;
    if (c.why == "update") lease = Lease("background=1");  // only background clients remain
    Client events = Client::Unix(socket_);
    ASSERT_EQ(events.Start("GET", "/host/v1/events", {}, Auth()).status, 200);
    EXPECT_EQ(events.NextEvent(), "event: event\ndata: {}\n\n");
    c.leave(run);
    EXPECT_EQ(events.NextEvent(), "event: leaving\ndata: {\"why\":\"" + c.why + "\"}\n\n");
    EXPECT_EQ(events.NextEvent(), std::nullopt) << "the stream ends there";
    Result();
  }
}

// A read on a connection that has answered requests before is cancelled at leaving as a read on a
// fresh one is: each connection sees the host's leaving through a link of its own, which lasts
// from request to request.
TEST_F(ServeTest, LeavingCancelsAReadOnAKeptAliveConnection) {
  Start();
  Client kept = Client::Unix(socket_);
  for (int i = 0; i < 2; ++i) {
    httpapi::testing::Response ok = kept.Do("GET", "/ok", {}, Auth());
    ASSERT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.keep_alive);
  }
  std::thread read_slow([&] {
    try {
      kept.Do("GET", "/slow", {}, Auth());
    } catch (const base::Error&) {
      // Cancelled unanswered.
    }
  });
  ASSERT_TRUE(gateway_->slow_arrived.Wait(Bound()));
  host_->serving().Stopper()();
  EXPECT_TRUE(gateway_->slow_cancelled.Wait(Bound()));
  EXPECT_EQ(Result(), nullptr);
  read_slow.join();
}

// A write that outlasts the graceful end: it is cut off, and the serve fails for it only when
// it had no reason to leave.
TEST_F(ServeTest, AShutdownThatRunsOutFailsOnlyWithoutAReasonToLeave) {
  struct Case {
    std::string name;
    bool switching;                        // else stopped
    std::optional<base::Duration> within;  // none: the default, waited out on the host's clock
  } cases[] = {
      {"stopped, 30 s on the host's clock", false, std::nullopt},
      {"switching, no time at all", true, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_ = std::make_shared<Gateway>();
    host_ = Host::ForServing(gateway_, &clock_);
    ServeOptions opts;
    if (c.within) opts.ShutdownWithin = *c.within;
    Start(opts);
    Client write = Client::Unix(socket_);
    std::thread post([&] {
      try {
        write.Do("POST", "/write", "data", Auth());
      } catch (const base::Error&) {
        // The host closed the connection unanswered.
      }
    });
    ASSERT_TRUE(gateway_->write_arrived.Wait(Bound()));
    if (c.switching) {
      host_->RequestSwitch();
    } else {
      host_->serving().Stopper()();
    }
    if (!c.within) {
      clock_.AwaitSleepers(1);  // the graceful end waits
      clock_.Advance(29s);
      clock_.AwaitSleepers(1);
      EXPECT_FALSE(done_->Notified());
      clock_.Advance(1s);
    }
    std::exception_ptr e = Result();
    post.join();
    if (c.switching) {
      EXPECT_TRUE(base::Is(e, ErrLeftToSwitch)) << base::TextOf(e);
    } else {
      EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << base::TextOf(e);
      // It names what it still answered, and the wait that ran out.
      const auto* ran_out = base::As<GracefulEndRanOut>(e);
      ASSERT_NE(ran_out, nullptr) << base::TextOf(e);
      EXPECT_EQ(ran_out->within(), 30s);
      ASSERT_EQ(ran_out->held().size(), 1u);
      EXPECT_EQ(ran_out->held()[0].request, "POST /write");
      EXPECT_FALSE(ran_out->held()[0].client_stalls);
      EXPECT_EQ(base::TextOf(e),
                "daemon: the graceful end of the host's servers ran out after 30s with POST /write "
                "(its handler still at work) still being answered");
    }
    EXPECT_FALSE(std::filesystem::exists(socket_ + ".token"));
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

TEST_F(ServeTest, FailuresToStartLeaveNoFilesBehind) {
  // A workbench that would not be on loopback, or whose record cannot be written.
  struct Case {
    ServeOptions opts;
    std::string error;
  } cases[] = {
      {{.Socket = socket_, .Web = "0.0.0.0:0"},
       "daemon: web workbench on 0.0.0.0:0: daemon: the web workbench listens on loopback only"},
      {{.Socket = socket_, .Web = "127.0.0.1:0", .WebKeep = dir_.path() + "/none/web.json"},
       "write " + dir_.path() + "/none/web.json.tmp: No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      Serve(base::Context(), *host_, c.opts);
      ADD_FAILURE() << "served with the workbench on " << c.opts.Web;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(socket_ + ".token"));
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_FALSE(host_->serving().Stopper());
  }

  // The token file cannot be written: a folder with something in it stands in its way.
  base::MakeDirs(socket_ + ".token/x", 0700);
  EXPECT_THROW(Serve(base::Context(), *host_, {.Socket = socket_}), base::Error);
  EXPECT_FALSE(std::filesystem::exists(socket_));

  // The socket cannot be listened on.
  const std::string too_long = dir_.path() + "/" + std::string(120, 's');
  try {
    Serve(base::Context(), *host_, {.Socket = too_long});
    ADD_FAILURE() << "listened on a path too long for a socket";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("daemon: listen on " + too_long + ": "))
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(too_long + ".token"));
}

// The workbench comes up with the host, hands out launch URLs on /-/web, and comes back on its
// kept port and base path; the cookie outlives a restart only while browsers are remembered.
TEST_F(ServeTest, TheWorkbenchComesBackOnItsKeptAddress) {
  const std::string keep = dir_.path() + "/web.json";
  ServeOptions web{.Web = "127.0.0.1:0", .OpenWithin = 1min, .WebKeep = keep, .Remember = 24h};
  Start(web);
  ASSERT_TRUE(ready_url_.starts_with("http://127.0.0.1:")) << ready_url_;
  ASSERT_TRUE(ready_url_.ends_with("/")) << ready_url_;
  const std::string addr = ready_url_.substr(7, ready_url_.size() - 8);

  auto enter = [&]() -> std::pair<std::string, std::string> {  // (base, cookie)
    httpapi::testing::Response info = Client::Unix(socket_).Do("GET", "/-/web", {}, Auth());
    EXPECT_EQ(info.status, 200);
    const std::string url = nlohmann::json::parse(info.body).value("url", "");
    EXPECT_TRUE(url.starts_with("http://" + addr + "/?code=")) << url;
    httpapi::testing::Response in = WebDo(addr, "GET", url.substr(7 + addr.size()));
    EXPECT_EQ(in.status, 303);
    std::string location = in.header.Get("Location");
    std::string set = in.header.Get("Set-Cookie");
    return {location.substr(0, location.size() - 1), set.substr(0, set.find(';'))};
  };
  auto stop = [&] {
    host_->serving().Stopper()();
    EXPECT_EQ(Result(), nullptr);
  };

  const auto [base_path, cookie] = enter();
  EXPECT_EQ(base_path.size(), 33u);
  EXPECT_EQ(WebDo(addr, "GET", base_path + "/ok", {{"Cookie", cookie}}).body, "ok");
  EXPECT_EQ(WebDo(addr, "GET", base_path + "/-/web", {{"Cookie", cookie}}).status, 404);
  stop();
  EXPECT_EQ(ModeOf(keep), 0600u);

  Start(web);
  EXPECT_EQ(ready_url_, "http://" + addr + "/");
  EXPECT_EQ(WebDo(addr, "GET", base_path + "/ok", {{"Cookie", cookie}}).body, "ok");
  stop();

  // Browsers not remembered: the same base path, but the cookie no longer lets in.
  web.Remember = base::Duration::zero();
  Start(web);
  EXPECT_EQ(ready_url_, "http://" + addr + "/");
  EXPECT_EQ(WebDo(addr, "GET", base_path + "/ok", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(enter().first, base_path);
  stop();

  // The kept port is taken: another port and a new base path.
  httpapi::Server squatter(gateway_);
  squatter.ListenTCP("127.0.0.1", static_cast<uint16_t>(std::stoi(addr.substr(10))));
  Start(web);
  EXPECT_NE(ready_url_, "http://" + addr + "/");
  EXPECT_NE(ReadWebKept(keep).base, base_path);
  EXPECT_EQ(ReadWebKept(keep).addr + "/", ready_url_.substr(7));
  stop();
}

TEST_F(ServeTest, TheStarterHoldsTheHostUntilItStopsWaiting) {
  auto starter = std::make_shared<base::Signal>();
  Start({.Grace = 10s, .Starter = starter});
  EXPECT_EQ(clients().Count(), 1);
  clock_.Advance(1h);
  EXPECT_FALSE(done_->Notified());
  starter->Notify();
  AwaitCount(0);
  clock_.AwaitSleepers(1);
  clock_.Advance(10s);
  EXPECT_EQ(Result(), nullptr);
}

TEST_F(ServeTest, TheRunsContextEndingStopsTheHost) {
  std::stop_source run;
  std::exception_ptr failure;
  base::Signal ready;
  std::jthread t([&] {
    try {
      Serve(base::Context(run.get_token()), *host_,
            {.Socket = socket_, .Ready = [&](const std::string&) { ready.Notify(); }});
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(ready.Wait(Bound()));
  run.request_stop();
  t.join();
  EXPECT_EQ(failure, nullptr) << base::TextOf(failure);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Connections that send nothing, and as many held leases, never keep a request out.
TEST_F(ServeTest, SilentConnectionsAndHeldLeasesLeaveRoomForRequests) {
  Start();
  const size_t limit = httpapi::ServerOptions{}.connection_limit;
  std::vector<std::unique_ptr<RawConn>> silent;
  for (size_t i = 0; i < limit; ++i) silent.push_back(std::make_unique<RawConn>(socket_));
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).body, "ok");
  std::vector<std::unique_ptr<RawConn>> leases;
  for (size_t i = 0; i < limit; ++i) leases.push_back(Lease());
  AwaitCount(static_cast<int>(limit));
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).body, "ok");
  leases.clear();
  AwaitCount(0);
}

// Leases, notice streams, event streams and waits (a read with a wait_ms) each take a long-lived
// place, then places of the requests but never the last few: past them each is refused busy,
// and requests answered at once find room all along.
TEST_F(ServeTest, HeldLeasesAndWaitsLeaveRequestsRoom) {
  Start();
  const httpapi::ServerOptions bounds;
  auto ok = [&] { return Client::Unix(socket_).Do("GET", "/ok", {}, Auth()).body == "ok"; };
  auto send = [&](std::string_view target) {
    auto c = std::make_unique<RawConn>(socket_);
    c->Send(fmt::format("GET {} HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer {}\r\n\r\n", target,
                        Token()));
    return c;
  };
  // As many commands as the requests' places, each with its lease and its wait: every
  // long-lived place taken.
  std::vector<std::unique_ptr<RawConn>> held;
  const size_t commands = bounds.long_lived_limit / 2;
  for (size_t i = 0; i < commands; ++i) {
    held.push_back(Lease());
    held.push_back(send("/slow?wait_ms=30000"));
  }
  ASSERT_TRUE(gateway_->AwaitSlow(static_cast<int>(commands)));
  EXPECT_TRUE(ok()) << "waits took the requests' places";
  // Past them, one of each kind of hold takes a request's place, until only the kept are left.
  const size_t spill = bounds.connection_limit - bounds.requests_kept;
  for (size_t i = 0; i < spill; ++i) {
    if (i % 4 == 0) held.push_back(Lease());
    if (i % 4 == 1) held.push_back(Follow());
    if (i % 4 == 2) {
      held.push_back(send("/host/v1/events"));
      EXPECT_NE(held.back()->Read(12), "") << i;
    }
    if (i % 4 == 3) {
      held.push_back(send("/slow?wait_ms=1"));
      ASSERT_TRUE(gateway_->AwaitSlow(static_cast<int>(commands + i / 4 + 1)));
    }
  }
  EXPECT_TRUE(ok());
  for (std::string target :
       {"/-/lease", "/-/notices", "/host/v1/events", "/slow?wait_ms=30000", "/ok?wait_ms=5"}) {
    SCOPED_TRACE(target);
    auto refused = Client::Unix(socket_).Do("GET", target, {}, Auth());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header.Get("Retry-After"), "1");
    EXPECT_EQ(ReasonKey(refused), "host.busy_answering_most_at_once");
  }
  EXPECT_TRUE(ok());
  EXPECT_EQ(Client::Unix(socket_).Do("GET", "/ok?wait_ms=0", {}, Auth()).body, "ok")
      << "a read that does not wait holds nothing";
}

}  // namespace
}  // namespace quav::daemon
