// The hosted-agent service's tests: a fresh store with the agent tables in a temporary folder,
// a fake clock, a work board, a home folder of the test's own and a small harness table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/dbschema/agent/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/service/service.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "base/time.h"

// The fakes of the account server, the sign-in and the deliveries below.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "app/port/server.h"
#include "app/port/server_testing.h"
#include "app/port/testing/signed_in.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/routes/server_ops.h"

namespace quav::agent::service::testing {

class ServiceTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"agent_service_test"};
  // 2026-12-17T10:00:00Z.
  base::FakeTime clock_{base::FromUnixMilli(1797501600000)};
  workboard::Board board_;
  std::unique_ptr<store::Store> st_;
  std::string home_;  // the person's home folder
  std::string work_;  // a folder below it that exists
  // The harness table: echo takes anything; claude has efforts, a model, modes and a profile.
  std::map<std::string, HarnessTakes> harnesses_{
      {"echo", HarnessTakes{}},
      {"claude", HarnessTakes{.Efforts = {"low", "high"},
                              .Model = true,
                              .Modes = {"plan", "ask", "edits", "bypass"},
                              .Profiles = {"work"}}},
  };

  void SetUp() override {
    home_ = tmp_.path() + "/home";
    work_ = home_ + "/work";
    std::filesystem::create_directories(work_);
    store::Options so;
    so.Dir = tmp_.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    so.Now = &clock_;
    st_ = store::Open(so);
    st_->Migrate(dbschema::agent::kService, dbschema::agent::Steps());
  }

  // Options over this fixture; a test changes what it needs before New.
  Options Opts() {
    Options o;
    o.Board = &board_;
    o.Now = &clock_;
    o.Home = [this] { return home_; };
    o.Hostname = [] { return std::string("testbox"); };
    o.Harnesses = [this](const std::string& name) -> std::optional<HarnessTakes> {
      auto it = harnesses_.find(name);
      if (it == harnesses_.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  std::unique_ptr<Service> NewService() { return NewService(Opts()); }
  std::unique_ptr<Service> NewService(Options o) { return Service::New(st_.get(), std::move(o)); }
};

// How long a test waits (in real time) for something the code under test is to do before it
// counts as not done.
inline constexpr std::chrono::seconds kAwaitLimit{60};

// The account server: offers recorded and answered (every name served unless `answer` says
// otherwise), ListDevices answered from `devices`, ListAgents from `agents`; other calls refused.
class FakeAccountServer : public port::testing::NotServedServer {
 public:
  std::mutex mu;                                // guards everything below
  std::condition_variable_any cv;               // notified at every offer attempt
  std::vector<api::OfferAgentsRequest> offers;  // the attempts, failed ones too
  std::vector<port::Login> offeredWith;         // the server and token of each attempt
  int failOffers = 0;  // the next attempts that fail, "the account server is away"
  // The answer to an offer; none: every offered name served.
  std::function<api::OfferAgentsResult(const api::OfferAgentsRequest&)> answer;
  // Run once, inside the next offer, before it is answered.
  std::function<void()> during;
  std::optional<api::ListDevicesResult> devices;  // none: ListDevices fails
  std::optional<api::ListAgentsResult> agents;    // none: ListAgents fails
  std::vector<port::ServerCall> calls;            // the raw calls made
  std::vector<port::Login> calledWith;            // the server and token of each raw call

  size_t Offers() {
    std::lock_guard lock(mu);
    return offers.size();
  }
  std::optional<api::OfferAgentsRequest> Offer(size_t i) {
    std::lock_guard lock(mu);
    if (i >= offers.size()) return std::nullopt;
    return offers[i];
  }
  // Waits until n offers were attempted; false when that takes too long.
  bool AwaitOffers(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kAwaitLimit, [&] { return offers.size() >= n; });
  }

  // An offer of agents, answered as the fields above say.
  api::OfferAgentsResult Offered(std::string_view server, std::string_view token,
                                 const api::OfferAgentsRequest& req) {
    std::function<void()> hook;
    std::function<api::OfferAgentsResult(const api::OfferAgentsRequest&)> answering;
    bool fails = false;
    {
      std::lock_guard lock(mu);
      offers.push_back(req);
      offeredWith.push_back(
          port::Login{.Server = std::string(server), .Token = std::string(token)});
      if (failOffers > 0) {
        --failOffers;
        fails = true;
      }
      hook = std::exchange(during, nullptr);
      answering = answer;
    }
    cv.notify_all();
    if (hook) hook();
    if (fails) throw base::Error("the account server is away");
    if (answering) return answering(req);
    api::OfferAgentsResult r;
    r.Serving.emplace();
    for (const auto& a : req.GetAgents()) r.Serving->push_back(a->Name);
    return r;
  }

  // The offers are answered by their operation; every other raw call is recorded.
  port::ServerAnswer Call(const base::Context&, std::string_view server, std::string_view token,
                          const port::ServerCall& call) override {
    if (OpOf(call) == &*ops::sessions::OfferAgents) {
      return Answered(Offered(server, token, RequestOf<api::OfferAgentsRequest>(call)));
    }
    std::lock_guard lock(mu);
    calls.push_back(call);
    calledWith.push_back(port::Login{.Server = std::string(server), .Token = std::string(token)});
    if (call.Method == "GET" && call.Path == "/devices/v1/devices") {
      if (!devices) throw base::Error("the account server is away");
      return port::ServerAnswer{.Status = 200, .Body = api::ToJSON(*devices)};
    }
    if (call.Method == "GET" && call.Path.starts_with("/sessions/v1/agents")) {
      if (!agents) throw base::Error("the account server is away");
      return port::ServerAnswer{.Status = 200, .Body = api::ToJSON(*agents)};
    }
    throw base::Error("not served: " + call.Method + " " + call.Path);
  }
};

}  // namespace quav::agent::service::testing
