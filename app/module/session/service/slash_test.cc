// The slash commands the host carries out itself, sent as messages to a real service: a real
// store, the pipes launcher running the loop-back harness program, and the echo adapter with
// features and a model list the tests set.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/capability.h"
#include "app/module/session/service/service_testing.h"
#include "base/build_tree_testing.h"

namespace quav::session::service {

class SlashPeer {
 public:
  using Route = std::optional<std::pair<std::string, std::string>>;  // name and rest
  static Route RouteOf(Service& s, const std::string& session, const std::string& text) {
    std::optional<Commands::SlashRoute> r = s.commands().routeOf(session, text);
    if (!r) return std::nullopt;
    return std::make_pair(r->name, r->rest);
  }
};

namespace {

constexpr char kOther[] = "se_00000000000000000000000000000002";

// The echo adapter with efforts, offered models and a model list of the test's choosing.
class Knobbed : public harness::echo::Adapter, public harness::ModelLister {
 public:
  harness::Features Features() override {
    harness::Features f = harness::echo::Adapter::Features();
    f.Efforts = {"low", "high"};
    f.Models = {"echo-1", "echo-2"};
    std::lock_guard lock(mu_);
    if (edit_) edit_(f);
    return f;
  }
  harness::ModelList ListModels(const base::Context&, const std::string&, const harness::StringMap&,
                                const std::optional<harness::Profile>&) override {
    std::lock_guard lock(mu_);
    ++asked_;
    return list_;
  }
  void Edit(std::function<void(harness::Features&)> edit) {
    std::lock_guard lock(mu_);
    edit_ = std::move(edit);
  }
  void List(harness::ModelList list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards edit_, list_ and asked_
  std::function<void(harness::Features&)> edit_;
  harness::ModelList list_;
  int asked_ = 0;
};

// The harness "echo" driven by the knobbed adapter.
class KnobbedHarness : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = "echo";
    i.Adapter = "knobbed";
    i.Program = FAKE_HARNESS;
    i.Available = true;
    return {i};
  }
};

using Args = std::map<std::string, std::string>;

class SlashTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    adapters_.Register("knobbed", knobbed_);
  }
  void NewSlash() {
    StartLauncher();
    Options o = Opts();
    o.Harnesses = &knobbed_table_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  api::SendMessageResult Send(const std::string& command, const std::string& text,
                              const std::string& session = kSession) {
    api::SendMessageResult got = svc_->delivery().SendMessage(SendReq(command, text, session));
    EXPECT_TRUE(got.Message) << text;
    EXPECT_TRUE(got.Receipt) << text;
    if (!got.Message) got.Message = std::make_shared<api::Message>();
    if (!got.Receipt) got.Receipt = std::make_shared<api::Receipt>();
    return got;
  }
  std::string Refused(const std::string& command, const std::string& text,
                      const std::string& session = kSession) {
    return KeyOf(base::Thrown([&] { Send(command, text, session); }));
  }
  model::Session Row(const std::string& id = kSession) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    EXPECT_TRUE(s) << id;
    return s.value_or(model::Session{});
  }
  // The stored message with the ext id in the runtime; none when there is none.
  std::optional<model::Message> ByExt(const std::string& runtime, const std::string& ext) {
    std::optional<model::Message> m;
    st_->Read([&](store::Tx& tx) { m = dal::MessageByExt(tx, runtime, ext); });
    return m;
  }
  bool NothingAnswered(const std::string& command) {
    for (const model::Message& m : Messages()) {
      if (m.ExtID == "slash:" + Hash8({command})) return false;
    }
    return true;
  }
  // Final replies of the echo agent that say the text.
  int Echoes(const std::string& text) {
    int n = 0;
    for (const model::Message& m : Messages()) {
      n += m.Author == model::Author::kAgent && m.Final && m.Text == text;
    }
    return n;
  }
  void AwaitPrompt(const std::string& runtime) {
    Await(runtime, [](const model::Runtime& rt) {
      return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
    });
  }
  void ShutdownAndWait(const std::string& command, const std::string& runtime) {
    svc_->runEngine().Shutdown(ShutdownReq(command));
    Await(runtime, [](const model::Runtime& rt) { return !rt.Live(); });
  }
  static Args ArgsOf(const api::SendMessageResult& r) {
    return r.Message->HostArgs.value_or(Args{});
  }

  std::shared_ptr<Knobbed> knobbed_ = std::make_shared<Knobbed>();
  KnobbedHarness knobbed_table_;
};

// ---- routing ----

TEST_F(SlashTest, RoutesTheHostCommandsByNameOrAliasOnly) {
  NewSlash();
  AddSession();
  using R = SlashPeer::Route;
  auto to = [](std::string name, std::string rest = "") -> R {
    return std::make_pair(std::move(name), std::move(rest));
  };
  const std::vector<std::pair<std::string, R>> cases = {
      {"/settings", to("config")},
      {"/config", to("config")},
      {"/new", to("clear")},
      {"/reset", to("clear")},
      {"/clear", to("clear")},
      {"/name x", to("rename", "x")},
      {"/rename  two words ", to("rename", "two words")},
      {"/model", to("model")},
      {"/model   ", to("model")},
      {"/model   echo-2  ", to("model", "echo-2")},
      {"/effort\thigh", to("effort", "high")},
      {"/fork", to("fork")},
      {"/compact keep the tests", to("compact", "keep the tests")},
      {"/goal Ship It", to("goal", "Ship It")},
      {"/Model", std::nullopt},
      {"/", std::nullopt},
      {"/models", std::nullopt},
      {"/mcp", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SlashPeer::RouteOf(*svc_, kSession, text), want) << text;
  }
  EXPECT_EQ(SlashPeer::RouteOf(*svc_, kOther, "/config"), std::nullopt) << "no such session";

  // Without the feature the command is the harness's own.
  knobbed_->Edit([](harness::Features& f) { f.Fork = f.Compact = f.Goals = false; });
  for (const std::string text : {"/compact keep the tests", "/fork", "/goal ship"}) {
    EXPECT_EQ(SlashPeer::RouteOf(*svc_, kSession, text), std::nullopt) << text;
  }
  EXPECT_EQ(SlashPeer::RouteOf(*svc_, kSession, "/new"), to("clear"));
}

TEST_F(SlashTest, CommandsWhoseFeatureIsOffReachTheHarnessUnchanged) {
  knobbed_->Edit([](harness::Features& f) { f.Fork = f.Compact = f.Goals = false; });
  NewSlash();
  AddSession();
  StartReady();
  int sent = 0;
  for (const std::string text : {"/compact keep the tests", "/fork", "/goal ship it"}) {
    Send("m" + std::to_string(++sent), text);
    Until([&] { return Ended() == sent; }, "the turn of " + text + " ended");
    EXPECT_EQ(Echoes("echo: " + text), 1) << text;
  }
  EXPECT_FALSE(Note(Messages(), "command-result"));
}

// ---- running a command ----

TEST_F(SlashTest, ConfigStartsTheFirstRunButNotesAnEndedOneWhereItIs) {
  NewSlash();
  AddSession();
  api::SendMessageResult r = Send("c1", "/settings");
  const std::string rt = Row().RuntimeID;
  ASSERT_FALSE(rt.empty()) << "the session never ran: the command starts its run";
  EXPECT_EQ(r.Message->RuntimeID, rt);
  EXPECT_EQ(r.Message->Author, api::MessageAuthor::HOST);
  EXPECT_EQ(r.Message->HostKind, "command-result");
  EXPECT_EQ(r.Message->HostRef, "config");
  EXPECT_EQ(r.Message->Text, "Open the session's settings to change its model, effort or mode.");
  EXPECT_EQ(ArgsOf(r), (Args{{"open", "settings"}}));
  EXPECT_FALSE(r.Message->TurnID) << "a command's note belongs to no turn";
  EXPECT_EQ(r.Receipt->CommandID, "c1");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  std::optional<model::Message> stored = ByExt(rt, "slash:" + Hash8({"c1"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, r.Message->ID);

  AwaitPrompt(rt);
  ShutdownAndWait("s1", rt);
  r = Send("c2", "/config");
  EXPECT_EQ(r.Message->RuntimeID, rt);
  EXPECT_EQ(Row().RuntimeID, rt) << "nothing was started";
  EXPECT_FALSE(Runtime(rt).Live());
}

TEST_F(SlashTest, ClearEndsTheRunStartsANewOneAndReplaysOnRetry) {
  NewSlash();
  AddSession();
  const std::string old = StartReady();
  api::SendMessageResult r = Send("n1", "/new");
  const model::Runtime was = Runtime(old);
  EXPECT_FALSE(was.Live());
  EXPECT_EQ(was.StopIntent, "fresh");
  const std::string fresh = Row().RuntimeID;
  ASSERT_NE(fresh, old);
  EXPECT_EQ(r.Message->RuntimeID, fresh) << "the note lands in the new run";
  EXPECT_EQ(r.Message->HostKind, "fresh");
  EXPECT_EQ(r.Message->Text,
            "A new conversation began; the agent no longer sees the messages above.");
  EXPECT_TRUE(ByExt(fresh, "fresh:" + Hash8({"n1"})));
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);

  // The same command again: the first answer, and no run ended or started.
  AwaitPrompt(fresh);
  api::SendMessageResult again = Send("n1", "/new");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Message->ID, r.Message->ID);
  EXPECT_EQ(Row().RuntimeID, fresh);
  EXPECT_TRUE(Runtime(fresh).Live());
  EXPECT_EQ(Refused("n1", "/clear"), "common.command_id_was_already_used");

  // A run that already ended is only followed by a new one.
  ShutdownAndWait("s1", fresh);
  r = Send("n2", "/reset");
  const std::string third = Row().RuntimeID;
  EXPECT_NE(third, fresh);
  EXPECT_EQ(r.Message->RuntimeID, third);
  EXPECT_EQ(r.Message->HostKind, "fresh");
}

TEST_F(SlashTest, RenameChangesTheTitleAndVersionOnlyForANewName) {
  NewSlash();
  AddSession();
  StartReady();
  const uint64_t v = Row().Version;

  api::SendMessageResult r = Send("r1", "/rename t");
  EXPECT_EQ(r.Message->Text, "The session is now named t.");
  EXPECT_EQ(ArgsOf(r), (Args{{"title", "t"}}));
  EXPECT_EQ(Row().Version, v) << "the same title";

  r = Send("r2", "/name   New name ");
  EXPECT_EQ(r.Message->Text, "The session is now named New name.");
  EXPECT_EQ(Row().Title, "New name");
  EXPECT_EQ(Row().Version, v + 1);

  r = Send("r3", "/rename");
  EXPECT_EQ(r.Message->Text, "Name the session with /rename NAME.");
  EXPECT_EQ(ArgsOf(r), (Args{{"open", "rename"}}));
  EXPECT_EQ(Row().Version, v + 1);

  EXPECT_EQ(Refused("r4", "/rename " + std::string(201, 'a')),
            "common.must_1_characters_after_trimming");
  EXPECT_EQ(Refused("r5", "/rename a\x07z"), "common.must_not_contain_control_characters");
  EXPECT_TRUE(NothingAnswered("r4"));
  EXPECT_TRUE(NothingAnswered("r5"));
  EXPECT_EQ(Row().Title, "New name");
}

TEST_F(SlashTest, OnlyAnActiveSessionTakesACommand) {
  AddSession(kSession, model::State::kArchived);
  NewSlash();
  const std::exception_ptr e = base::Thrown([&] { Send("r1", "/rename x"); });
  EXPECT_EQ(KeyOf(e), "session.only_active_session_takes");
  const auto* f = base::As<fail::Error>(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Field(), "state");
  EXPECT_EQ(f->Message(), "only an ACTIVE session takes /rename");
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Row().Title, "t");
  EXPECT_TRUE(Row().RuntimeID.empty());
}

// ---- model and effort ----

TEST_F(SlashTest, PickerAndAppliedSettingsAreWordedByWhenTheyApply) {
  NewSlash();
  AddSession();
  // A session that never ran gets its run. Its first answer may come before the harness has
  // reported its settings; once it has, the effort it reports stands in for the stored one,
  // which is empty.
  api::SendMessageResult r = Send("e1", "/effort");
  EXPECT_EQ(ArgsOf(r).at("open"), "effort");
  const std::string rt = Row().RuntimeID;
  ASSERT_FALSE(rt.empty());
  Until(
      [&] {
        api::GetSessionRequest get;
        get.ID = kSession;
        api::GetSessionResult got = svc_->sessions().Get(get);
        return got.Summary && got.Summary->Runtime && got.Summary->Runtime->Harness &&
               got.Summary->Runtime->Harness->Effort.value_or("") == "medium";
      },
      "the run's report of its effort");
  r = Send("e-ready", "/effort");
  EXPECT_EQ(r.Message->Text,
            "The session uses effort medium. Choose one with /effort NAME (low, high).");
  EXPECT_EQ(ArgsOf(r), (Args{{"open", "effort"}, {"effort", "medium"}}));

  r = Send("m1", "/model");
  EXPECT_EQ(r.Message->Text,
            "The session uses model echo-1. Choose one with /model NAME (echo-1, echo-2).");
  EXPECT_EQ(ArgsOf(r), (Args{{"open", "model"}, {"model", "echo-1"}}));

  // At the prompt the harness takes it at once, without the model list: the update's own
  // settings note is the answer.
  r = Send("m2", "/model echo-2");
  EXPECT_EQ(r.Message->HostKind, "settings-changed");
  std::optional<model::Message> noted = ByExt(rt, "settings:" + Hash8({"m2"}));
  ASSERT_TRUE(noted);
  EXPECT_EQ(r.Message->ID, noted->ID);
  EXPECT_TRUE(NothingAnswered("m2"));
  EXPECT_EQ(Row().Model, "echo-2");
  EXPECT_EQ(knobbed_->Asked(), 0);

  // No live run and nothing stored: the harness's default.
  ShutdownAndWait("s1", rt);
  r = Send("e0", "/effort");
  EXPECT_EQ(r.Message->Text,
            "The session uses effort the harness's default. Choose one with /effort NAME (low, "
            "high).");
  EXPECT_EQ(ArgsOf(r), (Args{{"open", "effort"}}));
  EXPECT_EQ(r.Message->RuntimeID, rt) << "the note goes into the ended run";

  // No live run: the change waits for the next start.
  r = Send("e2", "/effort low");
  EXPECT_EQ(r.Message->Text, "The effort level changes to low when the session starts next.");
  EXPECT_EQ(ArgsOf(r), (Args{{"effort", "low"}, {"applies", "next_start"}}));
  EXPECT_EQ(Row().Effort, "low");

  // While a turn runs: when it ends.
  const std::string next = StartReady("c2");
  svc_->delivery().SendMessage([] {
    api::SendMessageRequest m;
    m.WriteMeta = std::make_shared<api::WriteMeta>();
    m.WriteMeta->CommandID = "slow";
    m.ID = kSession;
    m.Text = "slowly 30s long";
    return m;
  }());
  Await(next, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kBusy; });
  r = Send("e3", "/effort high");
  EXPECT_EQ(r.Message->Text, "The effort level changes to high when this turn ends.");
  EXPECT_EQ(ArgsOf(r), (Args{{"effort", "high"}, {"applies", "after_turn"}}));
  EXPECT_EQ(Row().Effort, "high");

  // A session that never ran: changed, its first run started with it.
  AddSession(kOther);
  r = Send("m3", "/model echo-2", kOther);
  EXPECT_EQ(r.Message->Text, "The agent now uses model echo-2.");
  EXPECT_EQ(ArgsOf(r), (Args{{"model", "echo-2"}, {"applies", "now"}}));
  EXPECT_EQ(Row(kOther).Model, "echo-2");
  EXPECT_FALSE(Row(kOther).RuntimeID.empty());
  EXPECT_EQ(r.Message->RuntimeID, Row(kOther).RuntimeID);
  EXPECT_EQ(knobbed_->Asked(), 1) << "no live run to judge it: the list was asked";
}

TEST_F(SlashTest, AValueNotAvailableIsAnsweredAndChangesNothing) {
  // Without live settings the harness cannot judge a model: the list decides.
  knobbed_->Edit([](harness::Features& f) { f.LiveSettings = false; });
  harness::ModelList listed;
  listed.Status = "listed";
  listed.Models = {"echo-1"};
  listed.Labels = {{"echo-9", "Nine"}};
  knobbed_->List(listed);
  NewSlash();
  AddSession();
  StartReady();
  const uint64_t v = Row().Version;
  struct Case {
    std::string text, name, value, label;
  };
  const std::vector<Case> refused = {
      {"/model -x", "model", "-x", "model"},
      {"/model a b", "model", "a b", "model"},
      {"/model echo-7", "model", "echo-7", "model"},
      {"/effort ultra", "effort", "ultra", "effort level"},
      {"/effort LOW", "effort", "LOW", "effort level"},
  };
  int n = 0;
  for (const Case& c : refused) {
    api::SendMessageResult r = Send("n" + std::to_string(++n), c.text);
    EXPECT_EQ(r.Message->Text, "Not an available " + c.label + ": " + c.value + ".") << c.text;
    EXPECT_EQ(ArgsOf(r), (Args{{"error", "not_available"}, {c.name, c.value}})) << c.text;
  }
  EXPECT_EQ(Row().Model, "");
  EXPECT_EQ(Row().Effort, "");
  EXPECT_EQ(Row().Version, v);

  // A label of the list, one of the list and one the adapter offers are all taken.
  for (const std::string model : {"echo-9", "echo-1", "echo-2"}) {
    api::SendMessageResult r = Send("y-" + model, "/model " + model);
    EXPECT_EQ(r.Message->Text, "The model changes to " + model + " when the session starts next.");
    EXPECT_EQ(Row().Model, model);
  }
  // A list that is not known never blocks a choice.
  listed.Status = "partial";
  knobbed_->List(listed);
  Send("p1", "/model echo-42");
  EXPECT_EQ(Row().Model, "echo-42");

  // A harness that names no model takes none.
  knobbed_->Edit([](harness::Features& f) {
    f.LiveSettings = false;
    f.Model = false;
  });
  api::SendMessageResult r = Send("o1", "/model echo-1");
  EXPECT_EQ(ArgsOf(r), (Args{{"error", "not_available"}, {"model", "echo-1"}}));
  EXPECT_EQ(Row().Model, "echo-42");
}

// ---- fork, compaction and goals ----

TEST_F(SlashTest, GoalAnswersWithTheNoteOfItsChange) {
  NewSlash();
  AddSession();
  StartReady();

  // A goal change answers with the goal's own note; its keywords in any letter case.
  api::SendMessageResult set = Send("g1", "/goal Ship It");
  EXPECT_EQ(set.Message->HostKind, "goal");
  EXPECT_EQ(set.Message->Text, "Goal active: Ship It");
  EXPECT_EQ(Row().Goal->Objective, "Ship It");
  EXPECT_EQ(set.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The stored goal follows the harness's own reports as they come in; the reply carries what
  // the harness answered the change with.
  api::SendMessageResult paused = Send("g2", "/goal PAUSE");
  EXPECT_EQ(paused.Message->HostKind, "goal");
  EXPECT_EQ(ArgsOf(paused)["status"], "paused");
  // A repeat replays the answer and gives the harness nothing again.
  api::SendMessageResult again = Send("g1", "/goal Ship It");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Message->ID, set.Message->ID);
  api::SendMessageResult cleared = Send("g3", "/goal clear");
  EXPECT_EQ(cleared.Message->Text, "Goal cleared: Ship It");
}

TEST_F(SlashTest, CompactAnswersWithTheCompactionsNote) {
  NewSlash();
  AddSession();
  StartReady();
  // A compaction answers with the compaction's note, given to the harness once per command id.
  api::SendMessageResult c = Send("k1", "/compact keep the tests");
  EXPECT_EQ(c.Message->HostKind, "compaction");
  EXPECT_EQ(c.Receipt->Outcome, api::WriteOutcome::APPLIED);
  api::SendMessageResult c2 = Send("k1", "/compact keep the tests");
  EXPECT_EQ(c2.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(c2.Message->ID, c.Message->ID);
  int notes = 0;
  for (const model::Message& m : Messages()) notes += m.HostKind == "compaction";
  EXPECT_EQ(notes, 1);
}

TEST_F(SlashTest, RefusalsOfTheForkComeBackUnchanged) {
  NewSlash();
  AddSession();
  StartReady();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/fork", "session.session_has_no_ended_turn"},
      {"/fork " + std::string(201, 'a'), "common.must_1_characters_after_trimming"},
  };
  int n = 0;
  for (const auto& [text, key] : cases) {
    const std::string command = "f" + std::to_string(++n);
    EXPECT_EQ(Refused(command, text), key) << text;
    // Nothing was stored: the retry runs again and meets the same refusal.
    EXPECT_EQ(Refused(command, text), key) << text;
    EXPECT_TRUE(NothingAnswered(command)) << text;
  }
}

TEST_F(SlashTest, GoalWithoutArgumentShowsTheGoalAsItStands) {
  NewSlash();
  AddSession();
  // A session that never ran gets its run for the note.
  api::SendMessageResult r = Send("g1", "/goal");
  EXPECT_EQ(r.Message->Text, "No goal is set.");
  EXPECT_EQ(ArgsOf(r), (Args{{"status", "none"}}));
  EXPECT_EQ(r.Message->HostRef, "goal");
  EXPECT_FALSE(Row().RuntimeID.empty());

  model::Goal goal;
  goal.Objective = "Ship it";
  goal.Status = "budget_limited";
  goal.TokensUsed = 1200;
  goal.TokenBudget = 5000;
  st_->Commit([&](store::Tx& tx) { dal::SetGoal(tx, kSession, goal); });
  r = Send("g2", "/goal");
  EXPECT_EQ(r.Message->Text, "Goal budget limited: Ship it (1200 tokens used of 5000).");
  EXPECT_EQ(ArgsOf(r), (Args{{"status", "budget_limited"}, {"objective", "Ship it"}}));

  // No budget: the tokens used alone.
  goal.Status = "active";
  goal.TokensUsed = 5;
  goal.TokenBudget = 0;
  st_->Commit([&](store::Tx& tx) { dal::SetGoal(tx, kSession, goal); });
  r = Send("g3", "/goal");
  EXPECT_EQ(r.Message->Text, "Goal active: Ship it (5 tokens used).");
}

}  // namespace
}  // namespace quav::session::service
