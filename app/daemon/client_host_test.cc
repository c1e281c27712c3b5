// The host client against a real host: its socket, its workbench, its leases and its event
// stream, across the host's restart.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/daemon/clients.h"
#include "app/daemon/host.h"
#include "app/daemon/serve.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/lease.h"
#include "app/pkg/client/workbench.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/common.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;

// A real-time bound that only turns a wait that never ends into a failed test.
base::Context Bound(base::Duration d = 60s) { return base::Context().WithTimeout(d); }

// The host's modules, as far as these tests need them: an event stream that sends one event,
// then one more at every Tick until its request ends, and a record to read.
class Gateway : public base::http::Handler {
 public:
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.path == "/host/v1/events") {
      return httpapi::Stream(w, r, [&](httpapi::EventSender& send) {
        send.SendJSON("status", R"({"n":1})");
        std::unique_lock lock(mu_);
        for (uint64_t seen = ticks_;;) {
          if (!cv_.wait(lock, r.context.stop(), [&] { return ticks_ != seen; })) return;
          seen = ticks_;
          lock.unlock();
          send.SendJSON("tick", "{}");
          lock.lock();
        }
      });
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(
        R"({"command_id":"c1","outcome":1,"version":"7","recorded_at":"2026-01-02T03:04:05.000Z"})");
  }

  // Every open stream writes once more: over TCP that is how the host learns that a client
  // that closed its end has gone.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards ticks_
  std::condition_variable_any cv_;
  uint64_t ticks_ = 0;
};

class ClientHostTest : public ::testing::Test {
 protected:
  ~ClientHostTest() override {
    if (auto stop = host_->serving().Stopper()) stop();
  }

  // Serves on a thread of its own until Serve returns; returns once the host is ready.
  void Start(ServeOptions opts = {}) {
    opts.Socket = socket_;
    auto ready = std::make_shared<base::Signal>();
    opts.Ready = [ready](const std::string&) { ready->Notify(); };
    done_ = std::make_shared<base::Signal>();
    serve_ = std::jthread([this, opts = std::move(opts), done = done_]() mutable {
      try {
        Serve(base::Context(), *host_, std::move(opts));
      } catch (...) {
        result_ = std::current_exception();
      }
      done->Notify();
    });
    ASSERT_TRUE(ready->Wait(Bound())) << "the host never got ready";
  }

  // Stops the host and waits until Serve has returned without a failure.
  void Stop() {
    host_->serving().Stopper()();
    ASSERT_TRUE(done_->Wait(Bound())) << "Serve never returned";
    serve_.join();
    EXPECT_EQ(result_, nullptr);
  }

  std::string Token() { return base::ReadFile(socket_ + ".token"); }
  Clients& clients() { return host_->serving().clients(); }

  // Waits (on the count's own signal) until the count of clients is n.
  void AwaitCount(int n) {
    for (;;) {
      Quiet q = clients().Presence();
      if (clients().Count() == n) return;
      ASSERT_TRUE(q.Changed->Wait(Bound())) << "the count stayed at " << clients().Count();
    }
  }

  // Waits until the workbench streams that were closed have gone from the count of clients,
  // making the streams write until the host sees it.
  void AwaitStreamsGone(int n) {
    for (int i = 0; i < 100; ++i) {
      Quiet q = clients().Presence();
      if (clients().Count() == n) return;
      gateway_->Tick();
      q.Changed->Wait(Bound(100ms));
    }
    ADD_FAILURE() << "the count stayed at " << clients().Count();
  }

  // A fresh launch address from the socket's /-/web.
  std::string LaunchAddress() {
    client::Client c = client::Client::NewSocketWith(socket_, [this] { return Token(); });
    return nlohmann::json::parse(c.DoJSON(Bound(), "GET", "/-/web", {}, std::nullopt))
        .value("url", "");
  }

  base::TempDir dir_;
  const std::string socket_ = dir_.path() + "/run/host.sock";
  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  std::shared_ptr<Gateway> gateway_ = std::make_shared<Gateway>();
  std::unique_ptr<Host> host_ = Host::ForServing(gateway_, &clock_);
  std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  std::exception_ptr result_;  // written before done_ fires, read after
  std::jthread serve_;
};

TEST_F(ClientHostTest, TheWorkbenchLetsTheClientInOnceAndHoldsTheHost) {
  Start({.Web = "127.0.0.1:0", .OpenWithin = 1min, .Remember = 24h});
  const std::string launch = LaunchAddress();
  ASSERT_TRUE(launch.starts_with("http://127.0.0.1:")) << launch;

  client::Client c = client::Client::NewWorkbench(Bound(), launch);
  api::Receipt receipt;
  c.Do(Bound(), "GET", "/session/v1/anything", {}, nullptr, &receipt);
  EXPECT_EQ(receipt.CommandID, "c1");

  // The code lets in once.
  try {
    client::Client::NewWorkbench(Bound(), launch);
    ADD_FAILURE() << "a used code let in again";
  } catch (const client::Error& e) {
    EXPECT_TRUE(
        e.Message().starts_with("workbench authorization refused (code expired or already used); "))
        << e.Message();
    EXPECT_EQ(e.Status(), 401);
    EXPECT_EQ(e.Code(), api::Code::UNAUTHENTICATED);
  }

  // The held stream counts as a client of the host until it is released.
  client::Release release = c.HoldStream(Bound(), "/host/v1/events", 30s);
  AwaitCount(1);
  release();
  AwaitStreamsGone(0);
  release();

  // The stream's first event.
  base::CancelScope scope(Bound());
  std::vector<std::pair<std::string, std::string>> events;
  c.Stream(scope.context(), "/host/v1/events", {}, [&](std::string_view e, std::string_view d) {
    events.emplace_back(e, d);
    scope.Cancel();
  });
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"status", R"({"n":1})"}}));
  AwaitStreamsGone(0);

  // A host that leaves ends the held stream; the release then has nothing to wait for.
  release = c.HoldStream(Bound(), "/host/v1/events", 30s);
  AwaitCount(1);
  Stop();
  release();
  c.CloseIdleConnections();
}

TEST_F(ClientHostTest, ALeaseEndsWithItsHostAndTheNextHostGrantsANewOne) {
  Start();
  const std::string old_token = Token();
  std::unique_ptr<client::Leased> lease = client::Lease(Bound(), socket_, old_token, "/-/lease");
  AwaitCount(1);
  base::Signal ended;
  std::jthread reader([&] {
    char buf[64];
    while (lease->Read(buf, sizeof buf) > 0) {
    }
    ended.Notify();
  });
  Stop();
  EXPECT_TRUE(ended.Wait(Bound())) << "the lease outlived its host";
  reader.join();

  // The old host's token is refused by the new one; its own is granted.
  Start();
  EXPECT_NE(Token(), old_token);
  try {
    client::Lease(Bound(), socket_, old_token, "/-/lease");
    ADD_FAILURE() << "the old token was granted a lease";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "client: /-/lease refused with status 401");
  }
  std::unique_ptr<client::Leased> again = client::Lease(Bound(), socket_, Token(), "/-/lease");
  AwaitCount(1);
  again->Close();
  AwaitCount(0);
}

}  // namespace
}  // namespace quav::daemon
