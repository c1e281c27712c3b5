// The account's settings through the real client against the scripted account server's settings
// services, and the feeds whose frames move marks only: flow, and voice while its service pushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "app/port/errors.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/feed.h"
#include "server/api/model/host.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs the settings code against a scripted server on which four services hold one setting each,
// so a joined listing shows its order by four distinct names. The tests watch three things
// together: the requests that reached the server, the marks, and the drop signal. Frame feeds the
// copy directly, without a running syncer; only the voice feed test calls Start and lets frames
// arrive by themselves.
class AccountSettingsTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    settings_.Add("chat", "chat.tone", "warm");
    settings_.Add("devices", "devices.name_style", "short");
    settings_.Add("memory", "memory.keep", "30");
    settings_.Add("voice", "voice.speed", "1");
  }

  std::vector<std::string> Names(const std::vector<std::shared_ptr<api::SettingField>>& items) {
    std::vector<std::string> out;
    for (const auto& f : items) out.push_back(f->Name);
    return out;
  }
  // Counts requests that reached the server, so an unchanged count after a read shows that the
  // answer was held.
  size_t Lists(std::string_view service) {
    return server_.RequestsOf(std::string(service) + ".ListAccountSettings").size();
  }
  // The failure's key, or what else it was.
  template <class Fn>
  std::string KeyOf(Fn fn) {
    // The typed failure is caught first; any other exception comes back with a prefix, so a
    // failure of the wrong type shows its text in the comparison instead of ending the test.
    try {
      fn();
    } catch (const fail::Error& e) {
      return e.Key();
    } catch (const std::exception& e) {
      return std::string("untyped: ") + e.what();
    }
    return "no failure";
  }
  void Frame(std::string_view source, const api::FeedFrame& frame) {
    // Applied under the token of the current login; a frame under another token throws, as the
    // test with tok_old shows.
    svc_->copy().applyFrame(server_.Url(), "tok_1", source, frame);
  }
  int64_t Seq(std::string_view source) { return svc_->copy().cursor(server_.Url(), source); }

  // Built from server_, which belongs to the base fixture and therefore exists before this member.
  server::testing::SettingsRoutes settings_{server_};
};

TEST_F(AccountSettingsTest, TheListJoinsTheServicesInRouteOrderAndRemembersThoseNotServed) {
  settings_.NotServed("memory");
  EXPECT_EQ(svc_->accountSettings().NotServed(), std::nullopt) << "before the first listing";
  SettingsListed got = svc_->accountSettings().List();
  // One service not serving its list leaves the listing a success; only its items are missing.
  EXPECT_TRUE(got.signedIn);
  EXPECT_THAT(Names(got.items), ElementsAre("chat.tone", "devices.name_style", "voice.speed"));
  for (const auto& f : got.items) {
    EXPECT_EQ(f->Scope, "account") << f->Name;
    ASSERT_TRUE(f->Options.has_value()) << f->Name << ": an options list, empty";
  }
  EXPECT_EQ(svc_->accountSettings().NotServed(), std::vector<std::string>{"memory"});

  // Held: the second listing asks no service again.
  EXPECT_THAT(Names(svc_->accountSettings().List().items),
              ElementsAre("chat.tone", "devices.name_style", "voice.speed"));
  EXPECT_EQ(Lists("chat"), 1u);
  EXPECT_EQ(Lists("voice"), 1u);

  // No service serves its list: the listing fails and the names of the last one stand.
  for (const char* s : {"chat", "devices", "voice"}) settings_.NotServed(s);
  EXPECT_EQ(KeyOf([&] { svc_->accountSettings().ListNow(); }), "link.not_served");
  EXPECT_EQ(Lists("chat"), 2u) << "read now, not held";
  // The failed listing throws before it stores its four names, so the answer is still that of the
  // first listing.
  EXPECT_EQ(svc_->accountSettings().NotServed(), std::vector<std::string>{"memory"});

  // Signing out gives an empty answer without an exception, although lists were read for the
  // earlier login.
  login_.Set(std::nullopt);
  got = svc_->accountSettings().List();
  EXPECT_FALSE(got.signedIn);
  EXPECT_THAT(got.items, IsEmpty());
}

TEST_F(AccountSettingsTest, AWriteGoesUnderAFreshCommandIdAndDropsWhatWasHeld) {
  svc_->accountSettings().List();
  const int64_t mark = svc_->marks().mark("settings");
  // Taken before the write, because the signal announces the next drop and one taken afterwards
  // would wait for another.
  std::shared_ptr<const base::Signal> moved = svc_->accountSettings().Moved();

  std::shared_ptr<api::SettingField> set = svc_->accountSettings().Set("chat.tone", "cool");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Value, "cool");
  EXPECT_EQ(set->Scope, "account");
  EXPECT_EQ(settings_.Value("chat.tone"), "cool");
  EXPECT_TRUE(moved->Notified());
  EXPECT_EQ(svc_->marks().mark("settings"), mark + 1);
  // The next listing asks again and shows the value written.
  const size_t lists = Lists("chat");
  SettingsListed got = svc_->accountSettings().List();
  EXPECT_EQ(Lists("chat"), lists + 1);
  // Index 0 is chat.tone because chat is the first service in route order.
  EXPECT_EQ(got.items.at(0)->Value, "cool");

  // A second write is needed to show that two sets get two different ids.
  svc_->accountSettings().Set("voice.speed", "2");
  const std::vector<api::SetAccountSettingRequest> sets = settings_.Sets();
  ASSERT_EQ(sets.size(), 2u);
  std::set<std::string> ids;
  for (const auto& s : sets) {
    ASSERT_NE(s.WriteMeta, nullptr);
    // The pattern fixes the whole form: the prefix and exactly 26 characters from A to Z and 2 to
    // 7.
    EXPECT_TRUE(std::regex_match(s.WriteMeta->CommandID, std::regex("cmd_[A-Z2-7]{26}")))
        << s.WriteMeta->CommandID;
    EXPECT_FALSE(s.Expected.has_value()) << "a plain set expects nothing";
    ids.insert(s.WriteMeta->CommandID);
  }
  EXPECT_EQ(ids.size(), 2u);

  // Unlike Set, a reset carries the id its caller chose, and the receipt has to name that same id.
  // The value goes back to "warm", with which the fixture added the setting.
  api::ResetSettingRequest reset;
  reset.Name = "chat.tone";
  reset.CommandID = "cmd_RESET";
  api::AccountSettingResult back = svc_->accountSettings().ResetCommand(reset);
  ASSERT_NE(back.Setting, nullptr);
  EXPECT_EQ(back.Setting->Value, "warm");
  ASSERT_NE(back.Receipt, nullptr);
  EXPECT_EQ(back.Receipt->CommandID, "cmd_RESET");
}

TEST_F(AccountSettingsTest, AClaimOnAStaleValueIsRefusedAndStillDropsWhatWasHeld) {
  svc_->accountSettings().List();
  const int64_t mark = svc_->marks().mark("settings");
  std::shared_ptr<const base::Signal> moved = svc_->accountSettings().Moved();

  // The refusal may arrive as either error type, so both are accepted if the code is a failed
  // precondition. ADD_FAILURE records and does not throw, so neither handler can hide it.
  try {
    svc_->accountSettings().Claim("devices.name_style", "long", "medium");
    ADD_FAILURE() << "a stale claim went through";
  } catch (const port::ServerError& e) {
    EXPECT_EQ(e.Code(), "FAILED_PRECONDITION") << e.what();
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::FAILED_PRECONDITION) << e.Key();
  }
  EXPECT_EQ(settings_.Value("devices.name_style"), "short");
  EXPECT_TRUE(moved->Notified());
  // The refused write moves the mark exactly once, like one that succeeds, because the caller's
  // picture of the value was out of date.
  EXPECT_EQ(svc_->marks().mark("settings"), mark + 1);

  std::shared_ptr<api::SettingField> won =
      svc_->accountSettings().Claim("devices.name_style", "long", "short");
  ASSERT_NE(won, nullptr);
  EXPECT_EQ(won->Value, "long");
  // An empty expected value is sent, not left out.
  EXPECT_ANY_THROW(svc_->accountSettings().Claim("devices.name_style", "x", ""));
  const std::vector<api::SetAccountSettingRequest> sets = settings_.Sets();
  // Refused claims are recorded too: the stale one, the one that won, and the one with the empty
  // expected value at index 2.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2].Expected, std::optional<std::string>(""));
}

TEST_F(AccountSettingsTest, FlowAndVoiceFramesKeepThePositionAndMoveMarksOnly) {
  const int64_t flows = svc_->marks().mark("flows");
  // Three records in one frame move the mark once, not three times. The keys are the two runs; the
  // step adds none.
  Frame("flow", testing::Frame()
                    .Put(3, "run", "run_1", "{}")
                    .Put(4, "step", "st_1", "{}")
                    .Put(5, "run", "run_2", "{}")
                    .Upto(5));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM records_record"), 0) << "no record is kept";
  EXPECT_EQ(Seq("flow"), 5);
  EXPECT_EQ(svc_->marks().mark("flows"), flows + 1);
  Marks::Since moved = svc_->marks().since("flows", flows, flows + 1);
  EXPECT_FALSE(moved.all);
  EXPECT_THAT(moved.keys, ElementsAre("run_1", "run_2"));

  // An older position never lowers it, but a reset's does; a reset moves the mark whole.
  Frame("flow", testing::Frame().Put(2, "run", "run_3", "{}").Upto(2));
  // The position stays at 5, yet this frame still moves the mark, to flows + 2.
  EXPECT_EQ(Seq("flow"), 5);
  Frame("flow", testing::Frame().Reset().Upto(1));
  EXPECT_EQ(Seq("flow"), 1);
  // The reset was the third move, so the range from flows + 2 to flows + 3 holds it alone.
  EXPECT_TRUE(svc_->marks().since("flows", flows + 2, flows + 3).all);
  // A frame without a position moves the marks and keeps the position.
  Frame("flow", testing::Frame().Put(9, "run", "run_9", "{}"));
  EXPECT_EQ(Seq("flow"), 1);
  // Four frames, four moves: the frame without a position counts as well.
  EXPECT_EQ(svc_->marks().mark("flows"), flows + 4);

  // A voice setting's frame drops the held voice list alone.
  svc_->accountSettings().List();
  // The listing before this line filled the held lists, so the counts below tell which of them the
  // frame dropped.
  const int64_t settings = svc_->marks().mark("settings");
  Frame("voice", testing::Frame().Put(7, "setting", "voice.speed", "{}").Upto(7));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM records_record"), 0);
  EXPECT_EQ(Seq("voice"), 7);
  EXPECT_THAT(svc_->marks().since("settings", settings, settings + 1).keys,
              ElementsAre("voice.speed"));
  svc_->accountSettings().List();
  // Two requests for voice, one before the frame and one after it; chat and memory were still held
  // and stay at one.
  EXPECT_EQ(Lists("voice"), 2u);
  EXPECT_EQ(Lists("chat"), 1u);
  EXPECT_EQ(Lists("memory"), 1u);

  // A frame read for a login no longer this host's changes nothing.
  const auto marks = svc_->marks().snapshot().marks;
  EXPECT_THROW(svc_->copy().applyFrame(server_.Url(), "tok_old", "voice",
                                       testing::Frame().Put(8, "setting", "voice.x", "{}").Upto(8)),
               base::Error);
  EXPECT_EQ(Seq("voice"), 7);
  // All the marks are compared, so a move under some other name would show too.
  EXPECT_EQ(svc_->marks().snapshot().marks, marks);
}

TEST_F(AccountSettingsTest, TheVoiceFeedIsFollowedOnlyWhileItsServiceSaysItPushes) {
  Start();
  // Waiting for the flow feed first shows that the syncer is running, so the missing voice entry
  // is a decision and not just a late start.
  AwaitLive("flow");
  EXPECT_EQ(Entry("voice"), nullptr) << "not followed before the voice service said it pushes";

  // Reads through the route rather than the method, so the table entry and the JSON of the answer
  // are covered as well.
  auto voiceRead = [&] {
    base::http::RecordingWriter w =
        testing::Serve(*svc_, "voice.ListAccountSettings", "GET", "/voice/v1/me/settings");
    EXPECT_EQ(w.status(), 200) << w.body();
    return api::FromJSON<api::ListAccountSettingsResult>(w.body());
  };
  api::ListAccountSettingsResult got = voiceRead();
  ASSERT_TRUE(got.Pushed.has_value());
  EXPECT_FALSE(*got.Pushed);
  EXPECT_THAT(Names(got.GetItems()), ElementsAre("voice.speed"));

  settings_.Pushed("voice", true);
  // The held list still says that nothing is pushed, so only a read from the server brings the
  // news that starts the feed.
  svc_->accountSettings().ListNow();
  AwaitLive("voice");
  // The feed's first frame sent it whole, which dropped the list read before.
  got = voiceRead();
  EXPECT_TRUE(got.GetPushed());
  // The three requests are the first route read, the ListNow, and the read after the feed's first
  // frame dropped the list.
  EXPECT_EQ(Lists("voice"), 3u);
  // A pushed list is held while its feed is live, however long that is.
  clock_.Advance(base::kMinute);
  // A minute is well past the 15 seconds that a list without a feed is held, so only the live feed
  // can be keeping it.
  EXPECT_TRUE(voiceRead().GetPushed());
  EXPECT_EQ(Lists("voice"), 3u);

  // The feed's frames reach the marks through the real syncer.
  const int64_t settings = svc_->marks().mark("settings");
  feeds_.Put("voice", "setting", "voice.speed", "{}");
  // One deadline covers the whole loop, however many unrelated marks wake it.
  const base::Context ctx = base::Context().WithTimeout(testing::kWait);
  for (;;) {
    // The signal is taken before the mark is read; in the other order, a move between the two
    // would be missed and the wait could run out.
    const std::shared_ptr<const base::Signal> changed = svc_->marks().MarksChanged();
    if (svc_->marks().mark("settings") != settings) break;
    ASSERT_TRUE(changed->Wait(ctx)) << "the voice frame moved no mark";
  }
  // The frame itself asks the server nothing; it drops the list, and the next read pays for the
  // request.
  EXPECT_EQ(Lists("voice"), 3u);
  voiceRead();
  EXPECT_EQ(Lists("voice"), 4u) << "the frame dropped the held voice list";

  settings_.Pushed("voice", false);
  // This read tells the voice view that pushing has ended, and the feed's entry then goes away.
  svc_->accountSettings().ListNow();
  AwaitStatus([&] { return Entry("voice") == nullptr; }, "voice no longer followed");
  EXPECT_FALSE(voiceRead().GetPushed());
}

// SessionDone answers with the meta's UpdatedAt when both the device and the status match, and
// with the zero time otherwise. Each case changes one condition from the first, so a check that
// ignored the device or the status would fail.
TEST_F(AccountSettingsTest, ASessionIsDoneHereOnlyByAMetaOfThisDeviceMarkedDone) {
  const std::string device = svc_->DeviceID();
  struct Case {
    const char* name;
    std::string device;
    api::WorkStatus status;
    bool done;
  } cases[] = {
      {"this device, done", device, api::WorkStatus::DONE, true},
      {"another device, done", "dv_other", api::WorkStatus::DONE, false},
      {"this device, in review", device, api::WorkStatus::IN_REVIEW, false},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    // The counter gives each case a session of its own, se_1 to se_3, and a rising position, so no
    // case sees the record of another.
    const std::string id = std::string("se_") + std::to_string(++seq);
    api::SessionMeta meta;
    meta.Session = id;
    meta.Device = c.device;
    meta.WorkStatus = c.status;
    meta.UpdatedAt = "2026-12-01T10:00:00Z";
    Frame("session", testing::Frame().Put(seq, "meta", id, api::ToJSON(meta)).Upto(seq));
    const base::Time at = svc_->voiceFlow().SessionDone(server_.Url(), id);
    if (c.done) {
      EXPECT_EQ(at, *base::ParseRFC3339("2026-12-01T10:00:00Z")) << c.name;
    } else {
      EXPECT_EQ(at, base::Time{}) << c.name;
    }
  }
  EXPECT_EQ(svc_->voiceFlow().SessionDone(server_.Url(), "se_none"), base::Time{});
  // se_1 is done on the scripted server, so the zero time here shows that the server is part of
  // the lookup.
  EXPECT_EQ(svc_->voiceFlow().SessionDone("https://elsewhere.test", "se_1"), base::Time{});
}

}  // namespace
}  // namespace quav::records::service
