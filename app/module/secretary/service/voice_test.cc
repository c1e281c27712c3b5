// The voice's restarts of the secretary's run on a fake clock, over a real store and a fake of the
// session service holding the one conversation: the watch after a restart whose old run stays up,
// the runs noted when more are launched than are kept, and the run started again to name another
// signed-in person, at once, by its step and by the main loop woken by the sign-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/session.h"
#include "app/port/testing/signed_in.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/model/common.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// What the tests reach of the service's own steps.
struct VoiceProbe {
  Service& s;
  base::Duration followVoice() { return s.voice().followVoice(); }
  bool renewRun(const std::string& session_id, const std::string& runtime_id) {
    return s.voice().renewForPerson(session_id, runtime_id);
  }
  // A resident host whose main loop is not started: the test runs its steps.
  void resident() { s.Resident(); }
  // Its main loop, started.
  void runLoop() { s.RunLoop(); }
};

namespace {

// The secretary's one conversation, its run idle at its prompt; what was asked of it.
class OneConversation : public port::testing::FakePurposeSessions {
 public:
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int) override {
    std::lock_guard lock(mu_);
    if (!s_) return {};
    return {s_};
  }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&,
                                                 const std::string& harness) override {
    std::lock_guard lock(mu_);
    s_ = std::make_shared<api::SessionSummary>();
    s_->Session = std::make_shared<api::Session>();
    s_->Session->ID = "se_1";
    s_->Session->Harness = harness;
    s_->Session->State = api::SessionState::ACTIVE;
    s_->Runtime = std::make_shared<api::Runtime>();
    s_->Runtime->ID = "rt_1";
    s_->Runtime->State = api::RuntimeState::READY;
    s_->Runtime->StartedAt = started_at;
    s_->Status = api::SessionStatus::IDLE;
    return s_;
  }
  // The session service ends the run for the restart; a new run is started unless `stays`, where
  // the old one is still up, marked for its restart.
  void RestartIdle(const std::string&, const std::string& sid, const std::string& rt) override {
    std::lock_guard lock(mu_);
    restarts.push_back(sid + " " + rt);
    restarted->Notify();
    if (stays) {
      s_->Runtime->StopIntent = "restart";
      return;
    }
    s_->Runtime->ID = rt + "b";
  }
  void Open(const std::string& id, const std::string&) override {
    std::lock_guard lock(mu_);
    opens.push_back(id);
  }
  std::shared_ptr<const base::Signal> Changed() override { return never_; }

  // The conversation's run now: its id, state and stop intent.
  void Run(const std::string& id, api::RuntimeState state, const std::string& intent = "") {
    std::lock_guard lock(mu_);
    s_->Runtime->ID = id;
    s_->Runtime->State = state;
    s_->Runtime->StopIntent = intent.empty() ? std::nullopt : std::optional(intent);
  }

  std::string started_at;
  bool stays = false;
  std::vector<std::string> restarts;                                           // "session runtime"
  std::shared_ptr<base::Signal> restarted = std::make_shared<base::Signal>();  // at the first
  std::vector<std::string> opens;                                              // command ids

 private:
  std::mutex mu_;
  std::shared_ptr<api::SessionSummary> s_;
  std::shared_ptr<base::Signal> never_ = std::make_shared<base::Signal>();
};

// The signed-in person's sentence, as the test sets it.
class SetPeople {
 public:
  std::string Sentence() {
    std::lock_guard lock(mu_);
    return sentence_;
  }
  void Set(std::string sentence) {
    std::lock_guard lock(mu_);
    sentence_ = std::move(sentence);
  }

 private:
  std::mutex mu_;
  std::string sentence_;
};

class VoiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store::Options so = store::testing::TestOptions(root_ + "/voice");
    so.Now = &clock_;
    st_ = store::Open(so);
    st_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    choices_.Enabled = true;
    choices_.Harness = "echo";
    sessions_.started_at = base::FormatRFC3339Milli(clock_.Now());
    Options o;
    o.Store = st_.get();
    o.Now = &clock_;
    o.Sessions = &sessions_;
    o.Dir = root_ + "/secretary";
    o.Choices = [this](const Values&) { return choices_; };
    o.People = [this] { return people_.Sentence(); };
    o.Link = link_.get();
    svc_ = std::make_unique<Service>(std::move(o));
    Probe().resident();
    api::OpenSecretaryRequest open;
    open.WriteMeta = std::make_shared<api::WriteMeta>();
    open.WriteMeta->CommandID = "open-1";
    svc_->Open(open);
  }
  void TearDown() override {
    svc_->Close();
    StoreTest::TearDown();
  }
  VoiceProbe Probe() { return VoiceProbe{*svc_}; }
  // A run of the secretary launched as the session service launches it: its choices asked, its
  // start told.
  void Launch(const std::string& runtime) {
    std::optional<port::SecretaryAssist> a = svc_->AssistFor(kPurpose);
    ASSERT_TRUE(a.has_value());
    a->Started(runtime);
  }

  std::unique_ptr<store::Store> st_;
  // The signed-in account, for a test that sets one before SetUp; none by default.
  std::unique_ptr<port::testing::FakeSignedIn> link_;
  OneConversation sessions_;
  SetPeople people_;
  Choices choices_;
  std::unique_ptr<Service> svc_;
};

TEST_F(VoiceTest, AnOldRunStillUpAfterItsRestartIsWaitedOutFor120sAndNeverOpened) {
  Launch("rt_1");
  sessions_.stays = true;
  choices_.Spoken = "with_text";
  EXPECT_EQ(Probe().followVoice(), 3 * base::kSecond);
  clock_.Advance(3 * base::kSecond);
  EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  ASSERT_EQ(sessions_.restarts, std::vector<std::string>{"se_1 rt_1"});
  const std::vector<std::string> opened = sessions_.opens;

  // The old run is still up, being restarted: the watch waits for it to the 120th second.
  EXPECT_EQ(Probe().followVoice(), 120 * base::kSecond);
  clock_.Advance(119 * base::kSecond);
  EXPECT_EQ(Probe().followVoice(), base::kSecond);
  clock_.Advance(base::kSecond);
  EXPECT_EQ(Probe().followVoice(), base::Duration::zero()) << "given up, nothing more asked";
  // Given up for good: the old run ending for its restart later is not opened again, and the
  // voice's value stays handled.
  sessions_.Run("rt_1", api::RuntimeState::EXITED, "restart");
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(60 * base::kSecond);
    EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  }
  EXPECT_EQ(sessions_.opens, opened);
  EXPECT_EQ(sessions_.restarts.size(), 1u);
}

TEST_F(VoiceTest, TheNinthRunLaunchedDropsTheOldestNotedAndThatRunIsNeverRestarted) {
  for (int i = 1; i <= 9; ++i) Launch("rt_" + std::to_string(i));
  choices_.Spoken = "voice_only";
  // rt_1's launch is no longer noted: nothing says what it was told, so it is left as it is.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
    clock_.Advance(3 * base::kSecond);
  }
  EXPECT_TRUE(sessions_.restarts.empty());
  // rt_2, the oldest of the eight kept, is restarted once quiet.
  sessions_.Run("rt_2", api::RuntimeState::READY);
  EXPECT_EQ(Probe().followVoice(), 3 * base::kSecond);
  clock_.Advance(3 * base::kSecond);
  EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  EXPECT_EQ(sessions_.restarts, std::vector<std::string>{"se_1 rt_2"});
}

// A run told while signed out is started again at once when someone signs in, with no quiet
// waited for: its successor is told the person's sentence after the same instructions, and is
// left as it is.
TEST_F(VoiceTest, AnotherSignedInPersonStartsTheRunAgainAtOnceToNameThem) {
  Launch("rt_1");
  const std::string before = svc_->AssistFor(kPurpose)->Instructions;
  people_.Set("ada's pronouns are they/them.");
  EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  ASSERT_EQ(sessions_.restarts, std::vector<std::string>{"se_1 rt_1"})
      << "started again with the clock where it was";

  std::optional<port::SecretaryAssist> again = svc_->AssistFor(kPurpose);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Instructions, before + "\n\nada's pronouns are they/them.");
  again->Started("rt_1b");
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(3 * base::kSecond);
    EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  }
  EXPECT_EQ(sessions_.restarts.size(), 1u) << "the new run names the person already";
}

// Before a message is typed into the run, the run that names no one, or someone else, than the
// person signed in now is started again, once; a run that names them is left as it is.
TEST_F(VoiceTest, AMessageFindsTheRunStartedAgainForThePersonSignedInNow) {
  Launch("rt_1");
  EXPECT_FALSE(Probe().renewRun("se_1", "rt_1")) << "no one signed in since";
  people_.Set("ada's pronouns are they/them.");
  EXPECT_TRUE(Probe().renewRun("se_1", "rt_1"));
  ASSERT_EQ(sessions_.restarts, std::vector<std::string>{"se_1 rt_1"});
  // A message that saw the run before it was replaced waits for the new one, which it starts
  // no more.
  EXPECT_TRUE(Probe().renewRun("se_1", "rt_1"));
  svc_->AssistFor(kPurpose)->Started("rt_1b");
  EXPECT_FALSE(Probe().renewRun("se_1", "rt_1b"));
  EXPECT_EQ(Probe().followVoice(), base::Duration::zero());
  EXPECT_EQ(sessions_.restarts.size(), 1u);
}

class VoiceLoopTest : public VoiceTest {
 protected:
  void SetUp() override {
    link_ = std::make_unique<port::testing::FakeSignedIn>(std::nullopt);
    VoiceTest::SetUp();
  }
};

// The main loop, woken by a sign-in, starts the run again for the person at once: the clock does
// not move, so neither a pause nor a quiet wait stands between the sign-in and the restart.
TEST_F(VoiceLoopTest, ASignInStartsTheRunAgainWithTheClockStill) {
  Launch("rt_1");
  Probe().runLoop();
  // The loop follows the login: its change wakes it.
  ASSERT_TRUE(link_->AwaitTaken(1));
  people_.Set("ada's pronouns are they/them.");
  link_->SignIn("https://account.test");
  ASSERT_TRUE(sessions_.restarted->Wait(base::Context().WithTimeout(60 * base::kSecond)))
      << "not started again while the clock stood still";
}

}  // namespace
}  // namespace quav::secretary::service
