/*
 * Drives session updates through the service with the echo harness and checks both the results
 * returned and the rows, notes and receipts stored. The cases go from refused requests, through
 * changes with no run, to changes a live run takes at once or after its turn, and then to modes
 * and harness titles. Command ids carry much of the meaning: a new id asks for a new write, while
 * a repeated one must bring back the stored result. The peers reach the run and the naming
 * directly, so that the tests need not wait for a real turn to call them.
 */
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

// Adds request builders that fill in only the command id and the target, so each test shows just
// the fields it sets.
class UpdateTest : public CrudTest {
 protected:
  api::UpdateSessionRequest UpdateReq(const std::string& command, const std::string& id) {
    api::UpdateSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }
  api::SetSessionModeRequest ModeReq(const std::string& command, const std::string& id,
                                     api::AgentMode mode) {
    api::SetSessionModeRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    r.Mode = mode;
    return r;
  }
  // Waits on the session's status signal until a host note of the kind is stored.
  std::optional<model::Message> AwaitNote(const std::string& session, const std::string& kind) {
    // Bounds the whole wait, not each round, so a note that never comes ends the test after ten
    // seconds.
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    for (;;) {
      // Taken before the messages are read, so that a note stored between the read and the wait
      // still wakes the loop.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      if (std::optional<model::Message> m = Note(Messages(session), kind)) return m;
      if (!changed->Wait(limit)) return std::nullopt;
    }
  }
};

// Each refusal must carry its own key and leave the row untouched; the successes at the end show
// how narrow the refusals are.
TEST_F(UpdateTest, Refusals) {
  AddAgent("bo", "echo", agent_dir_);
  AddAgent("other", "codex", agent_dir_);
  NewCrud();
  const std::string id = Created("c1");
  AddSession(kSession);  // a session with no Agent
  const std::string archived = Created("c2");
  svc_->archiving().Archive([&] {
    api::SessionMoveRequest m;
    m.WriteMeta = std::make_shared<api::WriteMeta>();
    m.WriteMeta->CommandID = "a1";
    m.ID = archived;
    return m;
  }());
  struct Case {
    std::string name;
    std::string id;
    std::function<void(api::UpdateSessionRequest&)> edit;
    std::string key;
  };
  std::vector<Case> cases = {
      {"only a version", id, [](auto& r) { r.ExpectedVersion = "1"; },
       "session.request_sets_nothing"},
      {"bad version", id,
       [](auto& r) {
         r.Title = "x";
         r.ExpectedVersion = "01x";
       },
       "common.expected_version_must_positive_decimal"},
      {"stale version", id,
       [](auto& r) {
         r.Title = "x";
         // Well formed but stale, as the row stands at 1: this one is refused in the transaction,
         // whereas "01x" already fails when parsed.
         r.ExpectedVersion = "7";
       },
       "session.session_at_version"},
      {"blank title", id, [](auto& r) { r.Title = " "; },
       "common.must_1_characters_after_trimming"},
      {"model with a space", id, [](auto& r) { r.Model = "a b"; },
       "common.use_model_id_alias_without"},
      {"effort the harness lacks", id, [](auto& r) { r.Effort = "high"; },
       "session.harness_does_not_support_that"},
      {"model of an archived session", archived, [](auto& r) { r.Model = "echo-2"; },
       "session.launch_preferences_require_active_session"},
      {"agent name pattern", kSession, [](auto& r) { r.AgentName = "b o"; },
       "session.name_agent_hosted_account_device"},
      {"unknown agent", kSession, [](auto& r) { r.AgentName = "nobody"; },
       "session.device_hosts_no_agent_account_2"},
      {"the same agent again", id, [](auto& r) { r.AgentName = "mia"; },
       "session.session_runs_agent_already_only"},
      {"agent of another harness", kSession, [](auto& r) { r.AgentName = "other"; },
       "session.agent_runs_harness_session_choose"},
      {"missing session", "se_00000000000000000000000000000099", [](auto& r) { r.Title = "x"; },
       "session.no_session_device"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a fresh command id, u0, u1 and so on, so that no case can be answered by
    // another's receipt.
    api::UpdateSessionRequest r = UpdateReq("u" + std::to_string(n++), c.id);
    c.edit(r);
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->updating().Update(r); })), c.key) << c.name;
  }
  // Still the version it was created with, so none of the refused updates wrote to it.
  EXPECT_EQ(Row(id).Version, 1u);
  // An archived session may still be renamed.
  api::UpdateSessionRequest rename = UpdateReq("u-rename", archived);
  rename.Title = "kept";
  EXPECT_EQ(svc_->updating().Update(rename).Session->Title, "kept");
  // An Agent for a session that has none.
  api::UpdateSessionRequest give = UpdateReq("u-give", kSession);
  // The spaces are trimmed before the name is checked, while "b o" above fails because its space
  // is inside.
  give.AgentName = " bo ";
  svc_->updating().Update(give);
  EXPECT_EQ(Row(kSession).AgentName, "bo");
  EXPECT_EQ(Row(kSession).Version, 2u);
}

// With no run to take them, preferences are only stored and wait for the next start.
TEST_F(UpdateTest, TitleAndPreferencesWithoutARun) {
  NewCrud();
  const std::string id = Created("c1", "first");
  api::UpdateSessionRequest same = UpdateReq("u1", id);
  // Equals the stored title once trimmed, so the version must stay at 1.
  same.Title = " first ";
  api::UpdateSessionResult r = svc_->updating().Update(same);
  EXPECT_EQ(r.Receipt->Version, "1");  // nothing changed, nothing new stored
  EXPECT_FALSE(r.Applies);
  api::UpdateSessionRequest model = UpdateReq("u2", id);
  model.Model = "echo-2";
  // Holds because the update before it changed nothing.
  model.ExpectedVersion = "1";
  r = svc_->updating().Update(model);
  EXPECT_EQ(r.Applies, api::SettingsApplied::NEXT_START);
  EXPECT_EQ(r.Session->Model, "echo-2");
  EXPECT_EQ(r.Receipt->Version, "2");
  // The request still expects version 1 though the row is now at 2. It succeeds because the stored
  // receipt is found before the version is compared.
  api::UpdateSessionResult again = svc_->updating().Update(model);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  api::UpdateSessionRequest clear = UpdateReq("u3", id);
  // Present but empty, which clears the model; a field left unset would leave it alone.
  clear.Model = "";
  r = svc_->updating().Update(clear);
  EXPECT_FALSE(r.Session->Model);
  EXPECT_EQ(Row(id).Model, "");
}

// The same change of model is made twice, once at the prompt and once during a turn, and the fake
// clock decides when that turn ends.
TEST_F(UpdateTest, ModelTakenByTheLiveRunNowOrAfterItsTurn) {
  base::FakeTime& clock = clock_;  // outlives the service
  auto echo = std::dynamic_pointer_cast<harness::echo::Adapter>(adapters_.Find("echo"));
  ASSERT_TRUE(echo);
  // The adapter and the service share one clock, so advancing it moves the harness's turn as well.
  echo->Clock = &clock;
  NewCrud(&clock);
  const std::string id = Created("c1");
  std::function<void()> kept = Keep(id);
  const std::string rt = StartReadyOf(id, "s1");

  api::UpdateSessionRequest now = UpdateReq("u1", id);
  now.Model = "echo-3";
  api::UpdateSessionResult r = svc_->updating().Update(now);
  EXPECT_EQ(r.Applies, api::SettingsApplied::NOW);
  EXPECT_EQ(Row(id).Model, "echo-3");
  std::optional<model::Message> note = Note(Messages(id), "settings-changed");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "The agent now uses model echo-3.");
  EXPECT_EQ(note->RuntimeID, rt);
  // The note's key is made from the command id, which ties it to the update that caused it.
  EXPECT_EQ(note->ExtID, "settings:" + Hash8({"u1"}));

  // While a turn runs the change waits for its end.
  Submit(rt, "slowly 5s a long one");
  // Without this wait the update could reach the run while it is still at its prompt and be
  // applied at once.
  Await(rt, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kBusy; });
  api::UpdateSessionRequest later = UpdateReq("u2", id);
  later.Model = "echo-4";
  r = svc_->updating().Update(later);
  EXPECT_EQ(r.Applies, api::SettingsApplied::AFTER_TURN);
  // The row has the new model straight away; only the run's own taking of it waits.
  EXPECT_EQ(Row(id).Model, "echo-4");
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->report().Pending);
  EXPECT_EQ(run->report().PendingModel, "echo-4");
  // The turn must already be asleep on the clock. Advancing earlier would leave it a full five
  // seconds still to sleep.
  clock.AwaitSleepers(1);
  // Six seconds carry the clock past the five-second turn.
  clock.Advance(6 * base::kSecond);
  base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  for (;;) {
    // As in AwaitNote, the signal is taken before the read so that no change is missed.
    std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
    std::vector<model::Message> ms = Messages(id);
    bool found = false;
    for (const model::Message& m : ms) {
      if (m.HostKind == "settings-changed" && m.Text.starts_with("Its turn ended")) found = true;
    }
    if (found || !changed->Wait(limit)) {
      EXPECT_TRUE(found);
      break;
    }
  }
  EXPECT_FALSE(run->report().Pending);
  // The run's preferences are read under its state lock, since its own threads may still touch
  // them.
  std::lock_guard lock(run->stateMu);
  EXPECT_EQ(run->preferences.Model, "echo-4");
}

TEST_F(UpdateTest, SetMode) {
  NewCrud();
  const std::string id = Created("c1");
  api::SetSessionModeResult r = svc_->updating().SetMode(ModeReq("m1", id, api::AgentMode::BYPASS));
  // The echo harness takes a mode only at its start.
  EXPECT_EQ(r.Applies, api::SettingsApplied::NEXT_START);
  // A receipt for a mode carries no version, even though the row's version went up.
  EXPECT_FALSE(r.Receipt->Version);
  EXPECT_EQ(Row(id).ModeChoice, "bypass");
  EXPECT_EQ(Row(id).Version, 2u);
  r = svc_->updating().SetMode(ModeReq("m2", id, api::AgentMode::BYPASS));
  EXPECT_EQ(r.Applies, api::SettingsApplied::NEXT_START);
  EXPECT_EQ(Row(id).Version, 2u);  // the same mode writes nothing
  // The first command again, after another was written: its own receipt answers.
  EXPECT_EQ(svc_->updating().SetMode(ModeReq("m1", id, api::AgentMode::BYPASS)).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->updating().SetMode(ModeReq("m3", id, api::AgentMode::PLAN)); })),
            "session.session_s_harness_has_no");
  // Three refusals at three points: plan is a known mode that echo lacks, an unspecified one comes
  // out empty, and 42 is no mode at all.
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->updating().SetMode(ModeReq("m4", id, api::AgentMode::UNSPECIFIED)); })),
            "session.name_mode_run");
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              svc_->updating().SetMode(ModeReq("m5", id, static_cast<api::AgentMode>(42)));
            })),
            "common.mode_not_one_host_knows");
}

// An echo adapter that tells a title for every conversation.
class TitledAdapter : public harness::echo::Adapter, public harness::TitleReader {
 public:
  std::string ConversationTitle(const base::Context&, const harness::ActivitySpec& spec) override {
    // Records each question asked, so that a test can tell a skipped read from one that found no
    // title.
    std::lock_guard lock(mu);
    asked.push_back(spec);
    return title;
  }
  std::mutex mu;  // guards title and asked
  std::string title;
  std::vector<harness::ActivitySpec> asked;
};

TEST_F(UpdateTest, HarnessTitleFollowsUntilThePersonRenames) {
  // Replaced before the service is built, so that the name "echo" leads to the adapter with
  // titles.
  adapters_ = harness::Adapters();
  auto titled = std::make_shared<TitledAdapter>();
  adapters_.Register("echo", titled);
  NewCrud();
  const std::string id = Created("c1");
  CrudPeer::NameFromHarness(*svc_, id, "");  // no conversation yet: nothing to read
  EXPECT_TRUE(titled->asked.empty());
  // Stores the conversation directly, which is what lets the next call get as far as the adapter.
  st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, id, "conv-1"); });
  // The leading and trailing spaces go, the tab becomes one space, and the line break with the
  // space after it becomes one more.
  titled->title = "  Fixing\tthe\n build  ";
  CrudPeer::NameFromHarness(*svc_, id, "");
  EXPECT_EQ(Row(id).Title, "Fixing the build");
  EXPECT_EQ(Row(id).HarnessTitle, "Fixing the build");
  // Still one, which also shows that the first call never reached the adapter.
  ASSERT_EQ(titled->asked.size(), 1u);
  EXPECT_EQ(titled->asked[0].Conversation, "conv-1");
  EXPECT_EQ(titled->asked[0].Directory, agent_dir_);
  EXPECT_TRUE(titled->asked[0].Live);
  // No title from the harness: what the agent said stands in.
  titled->title = "";
  CrudPeer::NameFromHarness(*svc_, id, "Said title");
  EXPECT_EQ(Row(id).Title, "Said title");
  // Noted before the person's rename, so that the check below can count the writes after it.
  const uint64_t version = Row(id).Version;
  // The person's own title ends the naming.
  api::UpdateSessionRequest mine = UpdateReq("u1", id);
  mine.Title = "Mine";
  svc_->updating().Update(mine);
  titled->title = "Harness again";
  CrudPeer::NameFromHarness(*svc_, id, "");
  EXPECT_EQ(Row(id).Title, "Mine");
  // The one step is the person's rename; the harness's later title added none.
  EXPECT_EQ(Row(id).Version, version + 1);
  // Asked from a finished batch, the read runs on a task of its own.
  CrudPeer::NameAfterTurn(*svc_, id, "");
  // Stopping first means that the row is read once the task can no longer write to it.
  svc_->Stop();
  EXPECT_EQ(Row(id).Title, "Mine");
}

// Command ids must be repeatable for one title and differ between titles, or replays would miss or
// mix up writes.
TEST(Titles, CommandAndDefault) {
  EXPECT_EQ(TitleCommand("se_1", "t"), "harness-title-se_1-" + Hash8({"t"}));
  EXPECT_EQ(TitleCommand("se_1", "t"), TitleCommand("se_1", "t"));
  EXPECT_NE(TitleCommand("se_1", "t"), TitleCommand("se_1", "u"));
  // Only the shape is checked, not the digits, so the test does not depend on the time zone.
  EXPECT_THAT(DefaultTitle("echo", base::FromUnixMilli(1'800'000'000'000)),
              ::testing::MatchesRegex("echo [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
}

}  // namespace
}  // namespace quav::session::service
