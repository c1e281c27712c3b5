// The device tree from the copy of the devices and session feeds, the server's live statuses
// added while it is live, the stale answer, and the tree's changes in the account long poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/records/service/accountfaces.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "base/http.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"
#include "server/pkg/held/held.h"

namespace quav::records::service {

namespace {

using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TreeTest : public testing::SyncTest {
 protected:
  base::http::RecordingWriter Tree() {
    return testing::Serve(*svc_, "devices.ListTree", "GET", "/devices/v1/tree");
  }
  size_t Asked() { return server_.RequestsOf("devices.ListTree").size(); }
  void DevicesLive(bool live = true) {
    svc_->linkFeed().LinkLive(server_.Url(), "tok_1", live, false, "");
  }
  // The devices as the server writes them, with the frame's position when upto is set.
  void Devices(const std::vector<std::pair<std::string, std::string>>& devices, bool upto = true) {
    testing::Frame f;
    for (const auto& [id, name] : devices) {
      api::Device d;
      d.ID = id;
      d.Name = name;
      f.Put(++seq_, "device", id, api::ToJSON(d));
    }
    if (upto) f.Upto(seq_);
    svc_->linkFeed().LinkFrame(server_.Url(), "tok_1", f);
  }
  // A session as the server writes it, which the copy keeps in its written form.
  static std::string Session(const std::string& id, const std::string& purpose = "") {
    api::Session s;
    s.ID = id;
    if (!purpose.empty()) s.Purpose = purpose;
    return api::ToJSON(s);
  }
  // Each device as "id:session,session" and, with statuses, "[session,...]" after.
  static std::vector<std::string> Shown(const api::ListTreeResult& t) {
    std::vector<std::string> out;
    for (const auto& d : t.GetDevices()) {
      std::string s = d->Device->ID + ":";
      for (const auto& x : d->GetSessions()) s += x->ID + ",";
      if (d->Statuses) {
        s += "[";
        for (const auto& st : *d->Statuses) s += st->Session + ",";
        s += "]";
      }
      out.push_back(s);
    }
    return out;
  }
  int64_t seq_ = 0;
};

TEST_F(TreeTest, TheTreeIsBuiltFromTheCopysDevicesAndSessions) {
  Devices({{"dev_b", "beta"}, {"dev_a", "Alpha"}, {"dev_c", "alpha"}, {"dev_d", "alpha"}});
  // Bodies in another form are read as they come.
  svc_->linkFeed().LinkFrame(
      server_.Url(), "tok_1",
      testing::Frame()
          .Put(++seq_, "device", "dev_bad", "not a device")
          .Put(++seq_, "device", "dev_e", R"({"id":"dev_e","name":"beta","extra":true})"));
  svc_->copy().applyFrame(server_.Url(), "tok_1", "session",
                          testing::Frame()
                              .Put(1, "session", "dev_a/s1", Session("s1"))
                              .Put(2, "session", "dev_a/s2", Session("s2", "secretary"))
                              .Put(3, "session", "dev_x/s3", Session("s3"))
                              .Put(4, "session", "dev_b/s4", Session("s4"))
                              // Bodies in another form are read as they come.
                              .Put(5, "session", "dev_b/s5", R"({"id":"s5","purpose":"secretary"})")
                              .Put(6, "session", "dev_b/s6", R"({"id":"s6","extra":1})")
                              .Upto(6));
  // Byte order puts the capital first; devices of one name keep the query's order.
  EXPECT_THAT(Shown(svc_->devices().treeCopy(server_.Url())),
              ElementsAre("dev_a:s1,", "dev_d:", "dev_c:", "dev_e:", "dev_b:s6,s4,"));
  // The route's answers, the written sessions standing for their stored texts, are the same (the
  // copy's alone, the server being away).
  server_.Answer("devices", "ListTree", Reply::Bare(502));
  base::http::RecordingWriter w = Tree();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(Shown(api::FromJSON<api::ListTreeResult>(w.body())),
              ElementsAre("dev_a:s1,", "dev_d:", "dev_c:", "dev_e:", "dev_b:s6,s4,"));
  auto here = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
  ASSERT_NE(here, nullptr);
  EXPECT_THAT(Shown(*here), ElementsAre("dev_a:s1,", "dev_d:", "dev_c:", "dev_e:", "dev_b:s6,s4,"));
}

TEST_F(TreeTest, ALiveTreeGetsTheServersStatusesAndStandsWithoutThem) {
  feeds_.Put("session", "session", "dev_a/s1", Session("s1"));
  Start();
  AwaitLive("session");
  Devices({{"dev_a", "a"}, {"dev_b", "b"}});
  DevicesLive();
  server_.Answer(
      "devices", "ListTree",
      Reply::Json(R"({"devices":[{"device":{"id":"dev_a"},"statuses":[{"session":"s1"}]},)"
                  R"({"device":{"id":"dev_b"},"statuses":[]}]})"));
  base::http::RecordingWriter w = Tree();
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = api::FromJSON<api::ListTreeResult>(w.body());
  EXPECT_THAT(Shown(got), ElementsAre("dev_a:s1,[s1,]", "dev_b:"));
  EXPECT_FALSE(got.CopySyncedAt.has_value());
  EXPECT_EQ(Asked(), 1u);  // the statuses alone

  server_.Answer("devices", "ListTree", Reply::Refused(500, api::Code::INTERNAL, "down"));
  w = Tree();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(Shown(api::FromJSON<api::ListTreeResult>(w.body())),
              ElementsAre("dev_a:s1,", "dev_b:"));

  // The typed read is the same road.
  EXPECT_THAT(Shown(svc_->devices().ListTree({})), ElementsAre("dev_a:s1,", "dev_b:"));
}

TEST_F(TreeTest, AServerAwayIsAnsweredByTheCopyOnlyOnceTheDevicesFeedDelivered) {
  server_.Answer("devices", "ListTree", Reply::Bare(502));
  // Device records without a position are no delivered feed.
  Devices({{"dev_a", "a"}}, false);
  EXPECT_NE(Tree().status(), 200);

  Devices({{"dev_b", "b"}});
  base::http::RecordingWriter w = Tree();
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = api::FromJSON<api::ListTreeResult>(w.body());
  EXPECT_THAT(Shown(got), ElementsAre("dev_a:", "dev_b:"));
  EXPECT_TRUE(got.CopySyncedAt.has_value());
  EXPECT_EQ(Asked(), 2u);  // no status call for a stale tree
}

TEST_F(TreeTest, TheSecretaryKnowsTheDevicesOnlyWhileTheirFeedIsLive) {
  // The devices as the secretary reads them: through the face the host hands it.
  AccountFaces secretary(*svc_);
  Devices({{"dev_a", "a"}, {"dev_b", "b"}});
  EXPECT_FALSE(secretary.AccountDevices().second);  // held, but not known to be current
  EXPECT_FALSE(svc_->devices().DeviceMarks().live);

  DevicesLive();
  auto [devices, known] = secretary.AccountDevices();
  ASSERT_TRUE(known);
  EXPECT_EQ(devices.size(), 2u);
  ASSERT_NE(devices["dev_b"], nullptr);
  EXPECT_EQ(devices["dev_b"]->Name, "b");
  const auto marks = svc_->devices().DeviceMarks();
  EXPECT_TRUE(marks.live);
  EXPECT_EQ(marks.devices, svc_->login().secretaryMarks().devices);
  EXPECT_GT(marks.devices, 0u);

  login_.Set(std::nullopt);
  EXPECT_FALSE(secretary.AccountDevices().second);
  const auto out = svc_->devices().DeviceMarks();
  EXPECT_EQ(out.presence + out.devices, 0u);
  EXPECT_FALSE(out.live);
}

TEST_F(TreeTest, TheLongPollTellsTheTreesChanges) {
  auto wait = [&](int64_t since) {
    api::WaitAccountRequest req;
    req.Held = held::Write({{"tree", since}});
    req.WaitMs = 0;
    return svc_->WaitAccount(base::Context(), req);
  };
  auto sessions = [](const api::TreeChanges& c) {
    std::vector<std::string> out;
    for (const auto& s : c.GetSessions()) out.push_back(s->ID);
    return out;
  };
  svc_->copy().applyFrame(server_.Url(), "tok_1", "session",
                          testing::Frame().Put(1, "session", "dev_a/s9", Session("s9")).Upto(1));
  const int64_t m0 = svc_->marks().mark("tree");
  EXPECT_EQ(wait(m0).GetTreeChanges(), nullptr);  // nothing moved

  svc_->copy().applyFrame(server_.Url(), "tok_1", "session",
                          testing::Frame()
                              .Put(2, "session", "dev_a/s1", Session("s1"))
                              .Put(3, "session", "dev_a/s2", Session("s2", "secretary"))
                              .Remove(4, "session", "dev_a/s9")
                              .Upto(4));
  api::WaitAccountResult got = wait(m0);
  ASSERT_NE(got.GetTreeChanges(), nullptr);
  EXPECT_THAT(sessions(*got.GetTreeChanges()), ElementsAre("s1", "s2"));
  EXPECT_THAT(got.GetTreeChanges()->GetRemoved(), ElementsAre("dev_a/s9"));
  EXPECT_FALSE(got.GetTreeChanges()->GetWhole());
  EXPECT_EQ(got.GetTreeChanges()->GetSince(), m0);

  // A device moved: read the whole tree.
  const int64_t m1 = svc_->marks().mark("tree");
  Devices({{"dev_a", "a"}});
  got = wait(m1);
  ASSERT_NE(got.GetTreeChanges(), nullptr);
  EXPECT_TRUE(got.GetTreeChanges()->GetWhole());
  EXPECT_THAT(got.GetTreeChanges()->GetSessions(), IsEmpty());

  // Signed out, nobody's tree can be told.
  const int64_t m2 = svc_->marks().mark("tree");
  svc_->marks().move(Keyed("tree", {"dev_a/s1"}));
  login_.Set(std::nullopt);
  got = wait(m2);
  ASSERT_NE(got.GetTreeChanges(), nullptr);
  EXPECT_TRUE(got.GetTreeChanges()->GetWhole());
}

}  // namespace

}  // namespace quav::records::service
