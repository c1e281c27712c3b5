// The usage report over the scripted account server through the real client: the pull's pages,
// cursor and hold-back, the single pull that outlives a caller who left, and the report that
// joins pulled and local turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/usage_routes.h"
#include "app/internal/contract/contract.h"
#include "app/module/records/service/service_testing.h"
#include "app/port/testing/session.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

using server::testing::AccountServer;
using server::testing::Reply;
using ::testing::ElementsAre;

// One item as the server sends it. Its device, starter and agent differ from what the local turns
// carry, so a test can tell which side a field came from. The arguments are spliced in without
// escaping.
std::string Turn(const std::string& session, const std::string& id, const std::string& opened,
                 const std::string& payer = "ac_p") {
  return R"({"session":")" + session + R"(","device":"dv_far","payer":")" + payer +
         R"(","starter":"ac_s","turn":{"id":")" + id + R"(","opened_at":")" + opened +
         R"("},"meta":{"id":")" + session + R"(","agent":"far agent"}})";
}

// Leaves out pull_after and too_soon unless asked for, so the default page also tests how a pull
// treats their absence.
std::string Page(const std::vector<std::string>& items, const std::string& next, bool more,
                 const std::string& pull_after = "", bool too_soon = false) {
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += R"(],"next":")" + next + R"(","more":)" + (more ? "true" : "false");
  if (!pull_after.empty()) out += R"(,"pull_after":")" + pull_after + R"(")";
  if (too_soon) out += R"(,"too_soon":true)";
  return out + "}";
}

class UsageTest : public testing::RecordsTest {
 protected:
  // The login carries the scripted server's URL, which is where the pull sends its requests, so it
  // is set before the service is made and signed in.
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login("ac_me", "tok_1", server_.Url()));
    svc_ = Remake();
    svc_->login().signedIn();
  }

  // The edit runs last, so it can add to or replace what the fixture sets.
  std::unique_ptr<Service> Remake(const std::function<void(Options&)>& edit = nullptr) {
    return Make([&](Options& o) {
      o.Server = &client_;
      if (edit) edit(o);
    });
  }

  // The server answers each pull with the next page queued, and then with no items.
  void Pages(const std::vector<std::string>& pages) {
    for (const std::string& p : pages) usage_.Queue(api::FromJSON<api::ListUsageTurnsResult>(p));
  }

  api::GetUsageResult Report(bool pull, std::optional<std::string> since = std::nullopt) {
    api::GetUsageRequest req;
    req.Pull = pull;
    req.Since = std::move(since);
    return svc_->memories().GetUsage(base::Context(), req);
  }

  std::vector<std::string> Afters() { return usage_.Afters(); }

  // The stored pull as "next|pulled_at|pull_after", with both times in milliseconds.
  std::string PullRow() {
    return Rows("SELECT next, pulled_at, pull_after FROM records_usage_pull", 3);
  }

  std::string At(base::Duration ago) { return hostcontract::Timestamp(clock_.Now() - ago); }

  AccountServer server_;
  server::Client client_;
  // Declared after server_, from which it is built, and so destroyed before it.
  server::testing::UsageRoutes usage_{server_};
};

TEST_F(UsageTest, APullReadsOnFromItsCursorAndHoldsBackWhenTheServerSaysSo) {
  const int64_t first = base::UnixMilli(clock_.Now());
  const std::string later = hostcontract::Timestamp(clock_.Now() + base::kHour);
  // The item for se_9 has no turn and is to be skipped, which is why the first report holds two
  // turns and not three.
  std::vector<std::string> pages{
      Page({Turn("se_1", "tu_1", At(base::kHour))}, "c1", true),
      Page({Turn("se_1", "tu_2", At(base::kMinute)), R"({"session":"se_9"})"}, "", false),
      Page({}, "c2", false, later, true),
  };
  // Twenty pages that each promise more, enough to reach the limit of one pull.
  for (int i = 0; i < 20; ++i) pages.push_back(Page({}, "p" + std::to_string(i), true));
  Pages(pages);

  // An empty next keeps the cursor the page was read from.
  api::GetUsageResult got = Report(true);
  EXPECT_FALSE(got.PullError.has_value()) << *got.PullError;
  EXPECT_THAT(Afters(), ElementsAre("", "c1"));
  // Neither page named a hold, so pull_after falls back to the time of the pull and equals
  // pulled_at.
  EXPECT_EQ(PullRow(), "c1|" + std::to_string(first) + "|" + std::to_string(first));
  ASSERT_EQ(got.GetItems().size(), 2u);
  EXPECT_EQ(got.GetItems()[0]->Turn->ID, "tu_2");
  EXPECT_EQ(got.GetPulledAt(), hostcontract::Timestamp(clock_.Now()));

  // Too soon: the page is stored, the time of the last real pull kept, and pulls wait.
  clock_.Advance(base::kMinute);
  got = Report(true);
  EXPECT_FALSE(got.PullError.has_value());
  // The clock stands one minute past the first pull; taking that minute off and adding 3600
  // seconds gives the hour named by later.
  EXPECT_EQ(PullRow(),
            "c2|" + std::to_string(first) + "|" +
                std::to_string(base::UnixMilli(clock_.Now() - base::kMinute) + 3600 * 1000));
  EXPECT_EQ(got.GetPullAfter(), later);
  got = Report(true);
  EXPECT_FALSE(got.PullError.has_value());
  // Two requests from the first pull and one from the second; the third report sent none because
  // the hold was still on.
  EXPECT_EQ(Afters().size(), 3u);

  // Past the hold, one pull reads at most twenty pages; the next goes on from the last.
  clock_.Advance(2 * base::kHour);
  EXPECT_FALSE(Report(true).PullError.has_value());
  // 3 requests before and 20 now. The first of them sends c2 and gets p0, so the twentieth sends
  // p18 and gets p19, which is stored for the next pull.
  EXPECT_EQ(Afters().size(), 23u);
  EXPECT_EQ(Afters().back(), "p18");
  Report(true);
  EXPECT_EQ(Afters()[23], "p19");
}

TEST_F(UsageTest, TwoReportsShareOnePullThatOutlivesTheCallerWhoLeft) {
  Pages({Page({Turn("se_1", "tu_1", At(base::kMinute))}, "c1", false)});
  // Keeps the answer back, so the pull is still running when the second report arrives.
  usage_.Hold();
  base::Signal joined;
  svc_->memories().onUsageJoin([&] { joined.Notify(); });

  base::CancelScope leaving{base::Context()};
  api::GetUsageRequest req;
  req.Pull = true;
  // Declared before the threads that write them, so the threads are joined before these go. Each
  // is read after its thread's join.
  api::GetUsageResult left, stayed;
  std::jthread first([&] { left = svc_->memories().GetUsage(leaving.context(), req); });
  // Waits until the first report's pull has reached the server; otherwise the second report might
  // be the one to start it.
  server_.AwaitRequest(base::Context(), "sessions.ListUsageTurns");
  std::jthread second([&] { stayed = svc_->memories().GetUsage(base::Context(), req); });
  // The second caller is now known to have joined, so the cancel below cannot come before it.
  joined.Wait();

  leaving.Cancel();
  // Returns while the server still holds its answer, which shows that the leaving caller did not
  // wait for the pull.
  first.join();
  EXPECT_TRUE(left.PullError.has_value());
  usage_.Release();
  second.join();
  EXPECT_FALSE(stayed.PullError.has_value()) << *stayed.PullError;
  ASSERT_EQ(stayed.GetItems().size(), 1u);
  // A single request served both reports.
  EXPECT_EQ(Afters().size(), 1u);
  EXPECT_EQ(PullRow().substr(0, 3), "c1|");
}

TEST_F(UsageTest, ALocalTurnTakesThePulledPartiesAndStandsOnceInTheReport) {
  // The turn of se_2 is 744 hours old, outside the default window of 720, yet it is stored all the
  // same.
  Pages({Page({Turn("se_1", "tu_1", At(2 * base::kMinute)),
               Turn("se_2", "tu_9", At(31 * 24 * base::kHour))},
              "c1", false)});
  // The device here is dv_here, so dv_far in the merged turn can have come just from the pull.
  auto local = [&](std::string session, std::string id, base::Duration ago,
                   std::optional<std::string> by) {
    auto u = std::make_shared<api::UsageTurn>();
    u->Session = std::move(session);
    u->Device = "dv_here";
    u->Turn = std::make_shared<api::Turn>();
    u->Turn->ID = std::move(id);
    u->Turn->OpenedAt = At(ago);
    u->Turn->StartedBy = std::move(by);
    return u;
  };
  std::optional<base::Time> asked;
  port::testing::FakeLocalTurns here;
  here.turns = [&](base::Time since) {
    asked = since;
    return std::vector<std::shared_ptr<api::UsageTurn>>{
        local("se_1", "tu_1", 2 * base::kMinute, "ac_me"),
        local("se_3", "tu_3", base::kMinute, "ac_other")};
  };
  const SessionReads reads{.Turns = &here};
  svc_ = Remake([&](Options& o) { o.Sessions = &reads; });
  svc_->login().signedIn();

  api::GetUsageResult got = Report(true);
  EXPECT_EQ(asked, clock_.Now() - 720 * base::kHour);
  ASSERT_EQ(got.GetItems().size(), 2u);  // the 31-day-old turn is outside the report
  const api::UsageTurn& mine = *got.GetItems()[0];
  EXPECT_EQ(mine.Session, "se_3");
  // No pulled turn matches se_3, so the signed-in account pays, and the starter is named because
  // it is someone else.
  EXPECT_EQ(mine.Payer, "ac_me");
  EXPECT_EQ(mine.GetStarter(), "ac_other");
  const api::UsageTurn& both = *got.GetItems()[1];
  EXPECT_EQ(both.Device, "dv_far");
  EXPECT_EQ(both.Payer, "ac_p");
  EXPECT_EQ(both.GetStarter(), "ac_s");
  ASSERT_NE(both.Meta, nullptr);
  EXPECT_EQ(both.Meta->Agent, "far agent");

  // No pull is made: the third turn is the old one stored by the pull above, let in by the wider
  // since.
  EXPECT_EQ(Report(false, At(40 * 24 * base::kHour)).GetItems().size(), 3u);

  // Signed out: only this device's turns, with no payer.
  login_.Set(std::nullopt);
  got = Report(true);
  EXPECT_EQ(got.GetPullError(), "signed out: only this device's turns");
  ASSERT_EQ(got.GetItems().size(), 2u);
  EXPECT_EQ(got.GetItems()[0]->Payer, "");
  // The pull times are stored per account, so without a login there is no row to read them from.
  EXPECT_FALSE(got.PulledAt.has_value());
}

TEST_F(UsageTest, AFailedPullStillReportsAndABadSinceIsRefused) {
  // Valid JSON of the wrong shape: the client cannot read it as a result, which takes the path
  // with the pull's own error text.
  server_.Answer("sessions", "ListUsageTurns", Reply::Json("[1]"));
  api::GetUsageResult got = Report(true);
  ASSERT_TRUE(got.PullError.has_value());
  EXPECT_THAT(*got.PullError, ::testing::StartsWith("the server's usage pull: "));
  EXPECT_TRUE(got.GetItems().empty());

  try {
    // The since is parsed before anything else, so the refusal is thrown and does not end up in
    // PullError.
    Report(false, "yesterday");
    ADD_FAILURE() << "a since that is no time was taken";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "records.since_time_rfc_3339");
  }
}

}  // namespace

}  // namespace quav::records::service
