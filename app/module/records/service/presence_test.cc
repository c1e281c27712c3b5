// The secretary's marks, the held account secretary, the organisations' presence patched by the
// device link's reports, and the device tree from the copy with its long-poll changes, against
// the scripted account server through the real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "base/error_testing.h"
#include "base/http.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/session.h"
#include "server/pkg/held/held.h"

namespace quav::records::service {

namespace {

using server::testing::Reply;
using ::testing::ElementsAre;

// Drives the records service through its real routes and link events, and counts the scripted
// server's requests to tell a held answer from a fresh one. Link reports, device frames and moved
// marks go in through the helpers, and each test then reads again and compares the count with the
// one before. An unchanged count means the answer was held; one more request means the event
// dropped it. The tests set the server's reply before the read that needs it, and bring the link
// or feed up first where holding depends on it.
class PresenceTest : public testing::SyncTest {
 protected:
  base::http::RecordingWriter Call(std::string_view key, std::string method, std::string target) {
    return testing::Serve(*svc_, key, std::move(method), std::move(target));
  }
  size_t Asked(std::string_view op) { return server_.RequestsOf(op).size(); }

  void DevicesLive(bool live = true) {
    svc_->linkFeed().LinkLive(server_.Url(), "tok_1", live, false, "");
  }
  void DeviceFrame(const api::FeedFrame& f) {
    svc_->linkFeed().LinkFrame(server_.Url(), "tok_1", f);
  }
  static std::string Device(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"("})";
  }
  // An empty optional becomes a null pointer, which is how the link reports a presence that names
  // nobody. The pointer is to this call's own parameter, so it is good only until LinkPresence
  // returns.
  void Said(std::optional<api::MemberPresence> p) {
    svc_->linkFeed().LinkPresence(server_.Url(), "tok_1", p ? &*p : nullptr);
  }
  static api::MemberPresence Member(std::string id, bool online, std::string secretary) {
    api::MemberPresence p;
    p.AccountID = std::move(id);
    p.Online = online;
    p.Secretary = std::move(secretary);
    return p;
  }
  std::pair<uint64_t, uint64_t> SecMarks() {
    auto m = svc_->login().secretaryMarks();
    return {m.presence, m.devices};
  }
};

TEST_F(PresenceTest, TheSecretaryMarksMoveOnlyOnTheAccountsOwnChanges) {
  struct Case {
    std::string what;
    std::function<void()> event;
    uint64_t presence;
    uint64_t devices;
  };
  // The cases share this counter by reference and run in order: the reset frame carries sequence 1
  // and is complete up to 1, the next record is 2, and the last frame holds 3 and 4. Reordering
  // the table keeps the numbers rising, since they are taken when a case runs.
  int64_t seq = 0;
  // The two numbers of a case are how far each mark moves during that event, not totals. A link
  // change moves both because reports may have been missed either way, while a single device
  // record moves only the devices mark.
  const std::vector<Case> cases = {
      {"own presence", [&] { Said(Member("acc_1", true, "on")); }, 1, 0},
      {"another's presence", [&] { Said(Member("acc_2", true, "on")); }, 0, 0},
      {"a presence naming nobody", [&] { Said(std::nullopt); }, 1, 0},
      {"the link up", [&] { svc_->linkFeed().LinkConnected(true); }, 1, 1},
      {"the link down", [&] { svc_->linkFeed().LinkConnected(false); }, 1, 1},
      {"a reset devices frame",
       [&] { DeviceFrame(testing::Frame().Reset().Put(++seq, "device", "d1", "{}").Upto(seq)); }, 1,
       1},
      {"a device record", [&] { DeviceFrame(testing::Frame().Put(++seq, "device", "d1", "{}")); },
       0, 1},
      {"presence and control records",
       [&] {
         // The kind of a record decides, not the feed it arrives on: this frame comes over the
         // devices feed and names acc_1, yet neither mark moves.
         DeviceFrame(testing::Frame()
                         .Put(++seq, "presence", "acc_1", "{}")
                         .Put(++seq, "control", "d1", "{}"));
       },
       0, 0},
  };
  for (const Case& c : cases) {
    const auto [p0, d0] = SecMarks();
    c.event();
    const auto [p1, d1] = SecMarks();
    EXPECT_EQ(p1 - p0, c.presence) << c.what;
    EXPECT_EQ(d1 - d0, c.devices) << c.what;
  }

  // Signed out, a report that names someone is nobody's own.
  login_.Set(std::nullopt);
  const auto before = SecMarks();
  Said(Member("acc_1", true, "on"));
  EXPECT_EQ(SecMarks(), before);
}

TEST_F(PresenceTest, TheAccountSecretaryIsHeldUntilAMarkMoves) {
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Json(R"({"host":"dev_h","online":true,"state":"ready"})"));
  // The feed has to be live before the first read, or the second read would ask again, as the end
  // of this test shows.
  DevicesLive();
  auto read = [&] {
    base::http::RecordingWriter w =
        Call("devices.GetAccountSecretary", "GET", "/devices/v1/me/secretary");
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(api::FromJSON<api::GetAccountSecretaryResult>(w.body()).GetHost(), "dev_h");
  };
  read();
  read();
  EXPECT_EQ(Asked("devices.GetAccountSecretary"), 1u);

  struct Case {
    std::string what;
    std::function<void()> event;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"another member's presence", [&] { Said(Member("acc_2", false, "off")); }, false},
      {"own presence", [&] { Said(Member("acc_1", true, "on")); }, true},
      {"a device record", [&] { DeviceFrame(testing::Frame().Put(4, "device", "d1", "{}")); },
       true},
      {"a setting moved", [&] { svc_->marks().move(Whole("settings")); }, true},
      {"a chat moved", [&] { svc_->marks().move(Whole("chats")); }, false},
  };
  for (const Case& c : cases) {
    const size_t before = Asked("devices.GetAccountSecretary");
    c.event();
    // Two reads follow each event. The first shows whether the event dropped the answer, the
    // second that a fresh answer is held again, so a dropping event costs one request and not two.
    read();
    read();
    EXPECT_EQ(Asked("devices.GetAccountSecretary") - before, c.asks ? 1u : 0u) << c.what;
  }

  // With the devices feed not live every read asks.
  DevicesLive(false);
  // This count is not taken again below, so the last check of the test covers both parts: two
  // reads with the feed not live and two refused ones make 4.
  const size_t before = Asked("devices.GetAccountSecretary");
  read();
  read();
  EXPECT_EQ(Asked("devices.GetAccountSecretary") - before, 2u);

  // A refusal is the answer and is not held.
  DevicesLive();
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(403, api::Code::PERMISSION_DENIED, "no"));
  // Moving the settings mark makes the next read ask, as in the table above, so the refusal is met
  // instead of an answer still held.
  svc_->marks().move(Whole("settings"));
  EXPECT_EQ(Call("devices.GetAccountSecretary", "GET", "/devices/v1/me/secretary").status(), 403);
  EXPECT_EQ(Call("devices.GetAccountSecretary", "GET", "/devices/v1/me/secretary").status(), 403);
  EXPECT_EQ(Asked("devices.GetAccountSecretary") - before, 4u);
}

TEST_F(PresenceTest, APresenceReportPatchesTheHeldPresence) {
  // The organisation has to be in the copy for its presence to be held, which is why the test
  // waits for the chat feed before listing.
  feeds_.Put("chat", "org", "org_1", R"({"id":"org_1","slug":"acme"})");
  server_.Answer("devices", "ListPresence",
                 Reply::Json(R"({"items":[{"account_id":"acc_2","online":true,"secretary":"on"},)"
                             R"({"account_id":"acc_3","online":true,"secretary":"on"}]})"));
  server_.Answer("identity", "ListMyOrgs", Reply::Json(R"({"items":[{"slug":"acme"}]})"));
  Start();
  AwaitLive("chat");
  svc_->linkFeed().LinkConnected(true);

  auto listed = [&](std::string org) {
    api::ListPresenceRequest req;
    req.Org = std::move(org);
    std::vector<std::string> out;
    const api::ListPresenceResult got = svc_->devices().ListPresence(req);
    for (const auto& p : got.GetItems()) {
      out.push_back(p->AccountID + "=" + p->GetSecretary());
    }
    return out;
  };
  // The name is trimmed and lowered before it is used, so " Acme " and "acme" share one held
  // answer and the request path has the plain slug.
  EXPECT_THAT(listed(" Acme "), ElementsAre("acc_2=on", "acc_3=on"));
  EXPECT_THAT(listed("acme"), ElementsAre("acc_2=on", "acc_3=on"));
  ASSERT_EQ(Asked("devices.ListPresence"), 1u);
  EXPECT_EQ(server_.RequestsOf("devices.ListPresence")[0].path, "/devices/v1/orgs/acme/presence");

  // Another member's report patches the held answer in place.
  Said(Member("acc_3", false, "off"));
  // The scripted reply still says acc_3 is on, so "off" can only have come from the report.
  EXPECT_THAT(listed("acme"), ElementsAre("acc_2=on", "acc_3=off"));
  EXPECT_EQ(Asked("devices.ListPresence"), 1u);

  // A report naming nobody drops it.
  Said(std::nullopt);
  // The patch goes with the dropped answer: the second request brings back the script's "on" for
  // acc_3.
  EXPECT_THAT(listed("acme"), ElementsAre("acc_2=on", "acc_3=on"));
  EXPECT_EQ(Asked("devices.ListPresence"), 2u);

  // The members' presence merged over the organisations says whose secretary is off.
  server_.Answer("devices", "ListPresence",
                 Reply::Json(R"({"items":[{"account_id":"acc_3","secretary":"off"}]})"));
  // No presence mentions acc_9, and an account without a report is left out instead of being
  // counted as off.
  EXPECT_THAT(svc_->login().notLive({"acc_3", "acc_9"}), ElementsAre("acc_3"));

  // An organisation the copy does not know, or the link down: never held.
  const size_t before = Asked("devices.ListPresence");
  listed("other");
  listed("other");
  svc_->linkFeed().LinkConnected(false);
  listed("acme");
  listed("acme");
  EXPECT_EQ(Asked("devices.ListPresence") - before, 4u);
}

TEST_F(PresenceTest, TheOrganisationsAreHeldForTheirRefreshTime) {
  server_.Answer("identity", "ListMyOrgs", Reply::Json(R"({"items":[{"slug":"acme"}]})"));
  const api::AccountListOrgsResult orgs = svc_->devices().ListOrgs();
  ASSERT_EQ(orgs.GetItems().size(), 1u);
  EXPECT_EQ(orgs.GetItems().at(0)->Slug, "acme");
  EXPECT_EQ(Asked("identity.ListMyOrgs"), 1u);
  // One second over a minute is past the refresh time, so the next read asks a second time.
  clock_.Advance(61 * base::kSecond);
  svc_->devices().ListOrgs();
  EXPECT_EQ(Asked("identity.ListMyOrgs"), 2u);

  login_.Set(std::nullopt);
  // A list was read just before, but it does not answer once nobody is signed in.
  EXPECT_ANY_THROW(svc_->devices().ListOrgs());
}

}  // namespace

}  // namespace quav::records::service
