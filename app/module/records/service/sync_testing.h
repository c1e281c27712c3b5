// What the feed syncer's tests share: the records service over the real client, following the
// scripted account server's record feeds on the device link, its waits on the test's clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/feeds.h"
#include "app/module/records/service/service_testing.h"
#include "base/context.h"
#include "base/signal.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace testing {

// A write of the account server's that a host passes through: one of memory's.
inline const routes::Op& AWrite() {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != "memory") continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Writes()) return op;
    }
  }
  throw std::logic_error("the route table has no memory write");
}

inline constexpr base::Duration kWait = 30 * base::kSecond;

class SyncTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(Login("acc_1", "tok_1", server_.Url()));
    svc_ = Make([this](Options& o) {
      o.Server = &client_;
      o.Resident = true;
      if (edit_) edit_(o);
    });
    svc_->login().signedIn();
  }
  void TearDown() override {
    Stop();
    RecordsTest::TearDown();
  }

  // Runs the service's background work (login following and the syncer among it).
  void Start() {
    run_ = std::jthread([this] { svc_->Run(scope_.context()); });
  }
  void Stop() {
    scope_.Cancel();
    if (run_.joinable()) run_.join();
  }
  port::Login Current() { return login_.CurrentLogin(); }
  bool Live(std::string_view source) {
    return svc_->sync().sourceLive(server_.Url(), "tok_1", source);
  }
  // Waits until what the status shows makes pred true.
  template <class Pred>
  void AwaitStatus(Pred pred, std::string_view what) {
    const base::Context ctx = base::Context().WithTimeout(kWait);
    for (;;) {
      const std::shared_ptr<const base::Signal> moved = svc_->sync().SyncChanged();
      if (pred()) return;
      if (!moved->Wait(ctx)) {
        ADD_FAILURE() << "never came: " << what;
        return;
      }
    }
  }
  void AwaitLive(std::string_view source, bool live = true) {
    AwaitStatus([&] { return Live(source) == live; }, std::string(source) + " live");
  }
  // The source's entry of the status; none when it has no worker.
  std::shared_ptr<api::FeedSync> Entry(std::string_view source) {
    const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
    for (const auto& s : st.GetSources()) {
      if (s->Source == source) return s;
    }
    return nullptr;
  }
  // The lines logged with that message for the source.
  int Lines(std::string_view message, std::string_view source) {
    int n = 0;
    for (const auto& r : logged_->Records()) {
      if (r.msg != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key == "source" && std::get<std::string>(a.value) == source) ++n;
      }
    }
    return n;
  }
  // How many times the link was asked to carry the source: in its opening or by a change.
  int Openings(std::string_view source) {
    int n = 0;
    for (const auto& l : server_.Links()) {
      if (l->Opening().Param("after").find(std::string(source) + ":") != std::string::npos) ++n;
      for (const auto& c : l->Changes()) {
        if (c->Channel == source && !c->Remove.value_or(false)) ++n;
      }
    }
    return n;
  }

  // Changes the options of the service SetUp makes.
  std::function<void(Options&)> edit_;
  server::testing::AccountServer server_;
  server::testing::Feeds feeds_{server_};
  server::Client client_;
  base::CancelScope scope_{base::Context()};
  std::jthread run_;
};

}  // namespace testing
}  // namespace quav::records::service
