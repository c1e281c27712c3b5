// The real serve loop and the real joining side together: a command joined to a host keeps it
// across a restart, its lease taken again and its calls carrying the new host's token.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "app/daemon/host.h"
#include "app/daemon/join.h"
#include "app/daemon/serve.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;

base::Context Bound() { return base::Context().WithTimeout(60s); }

// Serves the host on a thread of its own from construction until Stop.
class ServingThread {
 public:
  ServingThread(Host& host, const std::string& socket) : host_(host) {
    base::Signal ready;
    thread_ = std::jthread([&, socket] {
      try {
        Serve(base::Context(), host_,
              {.Socket = socket, .Ready = [&](const std::string&) { ready.Notify(); }});
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    EXPECT_TRUE(ready.Wait(Bound())) << "the host never got ready";
  }
  void Stop() {
    if (auto stop = host_.serving().Stopper()) stop();
    thread_.join();
    EXPECT_EQ(failure_, nullptr) << base::TextOf(failure_);
  }

 private:
  Host& host_;
  std::jthread thread_;
  std::exception_ptr failure_;
};

// Waits until the host counts that many clients.
bool AwaitClients(Clients& clients, int n) {
  base::Context bound = Bound();
  for (;;) {
    Quiet q = clients.State(false);
    if (clients.Count() == n) return true;
    if (!q.Changed->Wait(bound)) return false;
  }
}

TEST(RejoinTest, AJoinedCommandKeepsTheHostAcrossARestart) {
  base::TempDir dir("daemon_rejoin_test");
  const std::string socket = dir.path() + "/host.sock";
  auto gateway = std::make_shared<base::http::HandlerFunc>(
      [](base::http::ResponseWriter& w, base::http::Request&) {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(R"({"ok":true})");
      });
  std::unique_ptr<Host> host = Host::ForServing(gateway, &base::RealTime());
  Clients& clients = host->serving().clients();

  auto first = std::make_unique<ServingThread>(*host, socket);
  const std::string first_token = base::ReadFile(socket + ".token");
  // The keeper's pauses run on a clock of the test's own.
  base::FakeTime clock(base::Time{});
  Joined joined = Join(base::Context().On(clock), socket, kLeasePath);
  ASSERT_TRUE(AwaitClients(clients, 1)) << "the lease counts as a client";
  EXPECT_EQ(joined.client.DoJSON(Bound(), "GET", "/x/v1/ping", {}, std::nullopt), R"({"ok":true})");

  // The host leaves and closes the lease; the keeper waits its first pause.
  first->Stop();
  EXPECT_EQ(clients.Count(), 0);
  clock.AwaitSleepers(1);

  ServingThread second(*host, socket);
  const std::string second_token = base::ReadFile(socket + ".token");
  EXPECT_NE(second_token, first_token) << "every serve has a fresh token";
  clock.Advance(250ms);
  ASSERT_TRUE(AwaitClients(clients, 1)) << "the keeper took a new lease with the new token";
  EXPECT_EQ(joined.client.Token(), second_token);
  EXPECT_EQ(joined.client.DoJSON(Bound(), "GET", "/x/v1/ping", {}, std::nullopt), R"({"ok":true})")
      << "the same client calls the new host";

  joined.release();
  EXPECT_TRUE(AwaitClients(clients, 0)) << "the release ends the lease";
  second.Stop();
}

}  // namespace
}  // namespace quav::daemon
