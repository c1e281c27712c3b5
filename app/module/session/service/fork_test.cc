// Forks: the refusals, the copy of the parent's conversation up to its last ended turn, titles,
// replays, a subject's fork sent as a session op, and the fork's first start branching the
// parent's conversation in the harness.
#include "app/module/session/service/fork.h"

#include <filesystem>
#include <string>
#include <vector>

#include "app/module/session/dal/import.h"
#include "app/module/session/service/workspace_testing.h"
#include "app/port/testing/records.h"
#include "base/build_tree_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

// What the fork tests reach: the workspace's fork steps and the service's start of a fork.
class ForkSteps {
 public:
  // forkOf on a new session as the creation would build it, in a write that is rolled back.
  static void ForkOf(Service& s, store::Store& st, const std::string& parent,
                     model::Session& fork) {
    // Undo is local to this function, so the catch below takes only the rollback. A refusal thrown
    // by forkOf passes through to the caller, where ExpectFail can see it.
    struct Undo {};
    try {
      st.Commit([&](store::Tx& tx) {
        // The fork is filled in through the reference, so the fields set on it in memory outlast
        // the rollback; only the store's rows go.
        s.workspace().forkOf(tx, parent, fork);
        throw Undo{};
      });
    } catch (const Undo&) {
    }
  }
  // Gives the parent conversation and turn that a start of this session would branch, or nothing
  // when the start would not branch.
  static std::optional<harness::Fork> ForkStart(Service& s, store::Store& st,
                                                const std::string& session) {
    return ServicePeer::ForkStart(s, st, session);
  }
};

namespace {

// The last letter is no hex digit, and kParentRun has the same tail. A generated run id is hex
// after its prefix, so it can't collide with the parent's.
constexpr char kParent[] = "se_0000000000000000000000000000000p";
constexpr char kParentRun[] = "rt_0000000000000000000000000000000p";

// An echo adapter whose harness cannot branch a conversation.
class NoForkAdapter : public harness::echo::Adapter {
 public:
  harness::Features Features() override {
    // Starts from the echo adapter's own features and clears one flag, so a refusal of "plain" can
    // only come from the Fork check in forkable.
    harness::Features f = harness::echo::Adapter::Features();
    f.Fork = false;
    return f;
  }
};

// The harnesses "echo" and "plain" (the same agent, without forks).
class ForkHarnesses : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    std::vector<harness::Info> out;
    for (const char* name : {"echo", "plain"}) {
      harness::Info i;
      i.Name = name;
      // The adapter name must match the one SetUp registers. A harness name in neither list, such
      // as "gone" in Refusals, ends in the same refusal as "plain".
      i.Adapter = std::string(name) == "echo" ? "echo" : "nofork";
      i.Program = FAKE_HARNESS;
      i.Available = true;
      out.push_back(i);
    }
    return out;
  }
};

// Times are whole seconds after one fixed instant, so the fork point can be compared exactly:
// At(20) is 1'700'000'020'000 ms. Nothing depends on the clock.
base::Time At(int64_t s) { return base::FromUnixMilli(1'700'000'000'000 + s * 1000); }

// An unset title asks for the default made from the parent's title; a given one is used instead.
// Tests that fork more than once must vary the command id, or they get a replay.
api::ForkSessionRequest ForkReq(const std::string& command, const std::string& id = kParent,
                                std::optional<std::string> title = std::nullopt) {
  api::ForkSessionRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = command;
  r.ID = id;
  r.Title = std::move(title);
  return r;
}

// What a test parent differs in.
struct ParentSpec {
  std::string id = kParent;
  std::string title = "Parent";
  std::string harness = "echo";
  // A purpose makes forkable refuse the session, and AddParent then leaves its Agent name empty.
  std::string purpose;
  // A subject sends Fork down the session op path instead of creating the fork here.
  std::string subject;
  // Empty means that no harness conversation is stored, which forkable refuses even when the
  // session has ended turns.
  std::string conversation = "conv-p";

  // The comma operator assigns first and then yields the spec itself, so setters chain on a
  // temporary: ParentSpec().Id(...).Title(...) lives until the end of the full expression.
  ParentSpec& Id(std::string v) { return id = std::move(v), *this; }
  ParentSpec& Title(std::string v) { return title = std::move(v), *this; }
  ParentSpec& Harness(std::string v) { return harness = std::move(v), *this; }
  ParentSpec& Purpose(std::string v) { return purpose = std::move(v), *this; }
  ParentSpec& Subject(std::string v) { return subject = std::move(v), *this; }
  ParentSpec& Conversation(std::string v) { return conversation = std::move(v), *this; }
};

// Builds parents straight in the store, so their turns, times and numbers are exact, and forks
// them through the real service. A test that wants session ops must set sender_.send before it
// calls NewFork, because the sender is handed over only at that moment.
class ForkTest : public CrudTest {
 protected:
  void SetUp() override {
    CrudTest::SetUp();
    adapters_.Register("nofork", std::make_shared<NoForkAdapter>());
  }
  void NewFork() {
    if (!launcher_) StartLauncher();
    Options o = CrudOpts();
    o.Harnesses = &harnesses_;
    // ParentWorktree walks this folder to see which worktrees exist.
    settings_.Set("worktree_root", root_ + "/worktrees");
    o.Settings = &settings_;
    // Without a handler the option is left alone, and a subject's fork is then refused with
    // SessionHostSendsNoSessionOps.
    if (sender_.send) o.SendOp = &sender_;
    svc_ = Service::New(st_.get(), o);
  }

  // A parent session of the Agent mia with its first run; its conversation when one is given.
  void AddParent(const ParentSpec& p = ParentSpec()) {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = p.id;
      s.Title = p.title;
      s.Harness = p.harness;
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = agent_dir_;
      s.AgentName = p.purpose.empty() ? "mia" : "";
      s.Purpose = p.purpose;
      s.SubjectID = p.subject;
      s.Generation = 1;
      // Swaps the three-character prefix, so "se_" + tail gives "rt_" + tail. AddTurn and
      // AddMessage derive the run id by the same rule; change all three together or their rows
      // name a run that does not exist.
      s.RuntimeID = p.id == kParent ? kParentRun : "rt_" + p.id.substr(3);
      dal::InsertSession(tx, s);
      model::Runtime rt;
      rt.ID = s.RuntimeID;
      rt.SessionID = s.ID;
      rt.Generation = 1;
      // The parent's run is stored as ended, so a fork can be made without any process behind the
      // parent.
      rt.State = model::RuntimeState::kExited;
      dal::InsertRuntime(tx, rt);
      if (!p.conversation.empty()) dal::SetHarnessConversation(tx, s.ID, p.conversation);
    });
  }
  // The seq counts in the numbering that turns share with messages; opened and ended are seconds
  // for At. An empty runtime means the session's first run.
  void AddTurn(const std::string& session, const std::string& id, int64_t seq, int64_t opened,
               std::optional<int64_t> ended, const std::string& native,
               model::TurnState state = model::TurnState::kEnded, std::string runtime = "") {
    st_->Commit([&](store::Tx& tx) {
      model::Turn t;
      t.ID = id;
      t.SessionID = session;
      t.RuntimeID = !runtime.empty()     ? runtime
                    : session == kParent ? kParentRun
                                         : "rt_" + session.substr(3);
      t.ExtID = id;
      t.State = state;
      t.OpenedAt = At(opened);
      // Left unset for a running turn. forkOf takes its fork point from the last ended turn's
      // EndedAt and falls back to OpenedAt when there is none.
      if (ended) t.EndedAt = At(*ended);
      t.Seq = seq;
      t.NativeID = native;
      t.Source = model::TurnSource::kPerson;
      // Usage and Model are both filled so that the copy test can tell them apart: copied resets
      // the usage but keeps the model.
      t.Usage = model::Usage{};
      t.Model = "echo-1";
      dal::InsertTurn(tx, t);
    });
  }
  // An empty turn makes a message that stands outside any turn; whether a fork keeps it then
  // depends on created. The turn may be added after its messages, as the copy test does.
  void AddMessage(const std::string& session, const std::string& id, int64_t seq,
                  const std::string& turn, int64_t created,
                  model::Author author = model::Author::kAgent) {
    st_->Commit([&](store::Tx& tx) {
      model::Message m;
      m.ID = id;
      m.SessionID = session;
      m.RuntimeID = session == kParent ? kParentRun : "rt_" + session.substr(3);
      m.ExtID = id;
      m.TurnID = turn;
      m.Author = author;
      // The text carries the original id. A copy gets new ids, so this is how a test finds which
      // message it came from.
      m.Text = "said " + id;
      m.Revision = 1;
      m.Final = true;
      m.CreatedAt = At(created);
      m.UpdatedAt = At(created);
      m.Seq = seq;
      dal::InsertMessage(tx, m);
    });
  }
  // A parent with one ended turn and its two messages.
  void EndedParent(const ParentSpec& p = ParentSpec()) {
    AddParent(p);
    // The ids contain the session's id, so two such parents fit in one store. The turn shares
    // number 2 with the second message; in a copy the messages become 1 and 2 and the turn 3.
    AddTurn(p.id, "tu_" + p.id + "a", 2, 10, 20, "n1");
    AddMessage(p.id, "ms_" + p.id + "a1", 1, "tu_" + p.id + "a", 10, model::Author::kPerson);
    AddMessage(p.id, "ms_" + p.id + "a2", 2, "tu_" + p.id + "a", 15);
  }
  // Forks are counted along with parents, so the size shows whether a call made a session.
  std::vector<model::Session> Sessions() {
    std::vector<model::Session> out;
    st_->Read([&](store::Tx& tx) { out = dal::ActiveSessions(tx); });
    return out;
  }
  // Reads from below the first number with a limit above any test's history, so one call returns
  // the whole conversation, including the note about the fork.
  std::vector<model::Message> All(const std::string& session) {
    std::vector<model::Message> out;
    st_->Read([&](store::Tx& tx) { out = dal::Messages(tx, session, -1, 10'000); });
    return out;
  }

  ForkHarnesses harnesses_;
  port::testing::FakeSessionOpSender sender_;
};

// Each parent is fit to fork but for one thing, so each case reaches its own refusal. Expected
// errors about the parent are rebuilt on the field "id", because Fork moves them there from
// fork_of.
TEST_F(ForkTest, Refusals) {
  NewFork();
  AddParent(ParentSpec().Id("se_00000000000000000000000000000s01").Purpose("secretary"));
  AddParent(ParentSpec().Id("se_00000000000000000000000000000n01").Harness("plain"));
  AddParent(ParentSpec().Id("se_00000000000000000000000000000h01").Harness("gone"));
  AddParent(ParentSpec().Id("se_00000000000000000000000000000c01").Conversation(""));
  // This turn has ended, so the missing conversation is the only ground for refusal.
  AddTurn("se_00000000000000000000000000000c01", "tu_c1", 1, 10, 20, "n1");
  AddParent(ParentSpec().Id("se_00000000000000000000000000000r01"));
  // The conversation is there, but forkable drops running turns and is left with none.
  AddTurn("se_00000000000000000000000000000r01", "tu_r1", 1, 10, std::nullopt, "n1",
          model::TurnState::kRunning);
  AddParent(ParentSpec().Id("se_00000000000000000000000000000j01").Subject("sub_1"));
  // This parent passes every check in forkable, so Fork gets as far as looking for a sender, which
  // this test never set.
  AddTurn("se_00000000000000000000000000000j01", "tu_j1", 1, 10, 20, "n1");

  struct Case {
    std::string name;
    api::ForkSessionRequest req;
    fail::Error want;
  };
  api::ForkSessionRequest no_meta = ForkReq("f");
  // Drops the whole meta, not just its command id, so the check has to cope with a null pointer.
  no_meta.WriteMeta.reset();
  // Well formed but without a row: the id check lets it pass and the lookup in the store refuses
  // it, unlike "se/1", which fails before the store is read.
  const std::string missing = "se_000000000000000000000000000000zz";
  const Case cases[] = {
      {"no write_meta", no_meta, fail::CommonWriteMetaCommandIdRequired()},
      {"bad id", ForkReq("f", "se/1"), fail::CommonIdentifierMalformed("id")},
      {"no session", ForkReq("f", missing),
       fail::SessionNoSessionDeviceFork(missing).Reason()->Refusal(api::Code::NOT_FOUND, "id")},
      {"the secretary's own session", ForkReq("f", "se_00000000000000000000000000000s01"),
       fail::SessionSecretaryNotForked().Reason()->Refusal(api::Code::FAILED_PRECONDITION, "id")},
      {"a harness that cannot fork", ForkReq("f", "se_00000000000000000000000000000n01"),
       fail::SessionHarnessCannotForkConversation("plain").Reason()->Refusal(
           api::Code::FAILED_PRECONDITION, "id")},
      {"a harness no longer known", ForkReq("f", "se_00000000000000000000000000000h01"),
       fail::SessionHarnessCannotForkConversation("gone").Reason()->Refusal(
           api::Code::FAILED_PRECONDITION, "id")},
      {"no harness conversation yet", ForkReq("f", "se_00000000000000000000000000000c01"),
       fail::SessionHasNoEndedTurn().Reason()->Refusal(api::Code::FAILED_PRECONDITION, "id")},
      {"only a running turn", ForkReq("f", "se_00000000000000000000000000000r01"),
       fail::SessionHasNoEndedTurn().Reason()->Refusal(api::Code::FAILED_PRECONDITION, "id")},
      {"a subject's session on a host without session ops",
       ForkReq("f", "se_00000000000000000000000000000j01"), fail::SessionHostSendsNoSessionOps()},
  };
  // The cases can share the command id "f" because each one is refused before Fork creates a
  // session or sends an op.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFail([&] { svc_->workspace().Fork(c.req); }, c.want);
    // The fork is tried again to get at the exception itself and compare its code; this also shows
    // that a refusal repeats.
    const std::exception_ptr e = base::Thrown([&] { svc_->workspace().Fork(c.req); });
    const auto* f = base::As<fail::Error>(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code(), c.want.Code());
  }
  // The six are the parents added above.
  EXPECT_EQ(Sessions().size(), 6u) << "a refused fork writes nothing";

  // A fork that has not run yet has copied turns but no conversation of its own to branch.
  EndedParent();
  const std::string fork = svc_->workspace().Fork(ForkReq("first")).SessionID;
  // The command id is new, so this can't be taken for a replay of the first fork.
  ExpectFail([&] { svc_->workspace().Fork(ForkReq("second", fork)); },
             fail::SessionHasNoEndedTurn().Reason()->Refusal(api::Code::FAILED_PRECONDITION, "id"));

  // After the running turn ends the session can be forked.
  AddTurn("se_00000000000000000000000000000r01", "tu_r2", 2, 30, 40, "n2");
  st_->Commit([&](store::Tx& tx) {
    std::vector<model::Turn> ts = dal::Turns(tx, "se_00000000000000000000000000000r01");
    // Both turns are rewritten. The running one ends at 45, and the one that had already ended at
    // 40 moves to 45 too, which does no harm here.
    for (model::Turn& t : ts) {
      t.State = model::TurnState::kEnded;
      t.EndedAt = At(45);
      dal::UpdateTurn(tx, t);
    }
  });
  EXPECT_FALSE(svc_->workspace()
                   .Fork(ForkReq("after", "se_00000000000000000000000000000r01"))
                   .SessionID.empty());
}

// These calls go to CreateAs directly and not through Fork, so nothing moves the field: the errors
// are compared as forkable and forkOf throw them, on fork_of.
TEST_F(ForkTest, CreationRefusalsNameForkOf) {
  // Bob runs on the parent's harness, so in the second case only the Agent's name differs.
  AddAgent("bob", "echo", agent_dir_);
  NewFork();
  EndedParent();
  const std::string missing = "se_000000000000000000000000000000zz";
  Spec parent;
  parent.ForkOf = kParent;
  Spec nobody;
  nobody.ForkOf = missing;
  Spec clone = parent;
  // A fork's spec that also carries a clone is refused, although its parent alone would be
  // accepted.
  clone.Clone = CloneReady{"o/r", root_ + "/clone", {}, false};

  ExpectFail([&] { svc_->sessions().CreateAs(CreateReq("c1"), nobody); },
             fail::SessionNoSessionDeviceFork(missing));
  ExpectFail([&] { svc_->sessions().CreateAs(CreateReq("c2", "bob"), parent); },
             fail::SessionForkRunsAsParentAgent("mia"));
  ExpectFail([&] { svc_->sessions().CreateAs(CreateReq("c3"), clone); },
             fail::SessionForkNamesNoRepository());
  // The same Agent name on another harness than the parent ran.
  model::Session other;
  // Built by hand to reach the harness half of the check in forkOf: the Agent's name matches the
  // parent's, and only "plain" against "echo" differs.
  other.ID = "se_0000000000000000000000000000000f";
  other.AgentName = "mia";
  other.Harness = "plain";
  ExpectFail([&] { ForkSteps::ForkOf(*svc_, *st_, kParent, other); },
             fail::SessionForkRunsAsParentAgent("mia"));
  EXPECT_EQ(Sessions().size(), 1u) << "a refused fork writes nothing";
}

// The parent runs its fourth turn: the copy holds the three ended turns, their messages and the
// messages without a turn said up to the third's end, numbered 1..N in the parent's order.
TEST_F(ForkTest, CopyEndsAtTheLastEndedTurn) {
  // The parent's numbers have gaps and a tie, its turns come from two runs, and it has messages
  // both at and after the fork point, so each rule of the copy decides at least one row below.
  NewFork();
  AddParent();
  AddMessage(kParent, "ms_intro", 1, "", 5, model::Author::kHost);      // kept: before the point
  AddMessage(kParent, "ms_a1", 2, "tu_a", 10, model::Author::kPerson);  // turn A
  AddMessage(kParent, "ms_a2", 4, "tu_a", 12);                          // shares A's number
  AddTurn(kParent, "tu_a", 4, 10, 20, "n1");
  AddMessage(kParent, "ms_b1", 7, "tu_b", 21, model::Author::kPerson);  // a gap before it
  // A later run of the parent, whose harness gave its turn the same native id again.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    // The parent now has two runs. The fork gets a single ended run, and the turns of both must
    // end up in it.
    rt.ID = "rt_second";
    rt.SessionID = kParent;
    rt.Generation = 2;
    rt.State = model::RuntimeState::kExited;
    dal::InsertRuntime(tx, rt);
  });
  // A failed turn counts as ended, since only running ones are dropped. Its native id "n1" was
  // already taken by turn A, so the copy of this turn loses it.
  AddTurn(kParent, "tu_b", 8, 21, 25, "n1", model::TurnState::kFailed, "rt_second");
  AddMessage(kParent, "ms_c1", 9, "tu_c", 26, model::Author::kPerson);
  // The last ended turn: its end at 30 is the fork point. The message at 30 is kept because the
  // comparison includes the point itself; the one at 35 is dropped.
  AddTurn(kParent, "tu_c", 10, 26, 30, "n2");
  AddMessage(kParent, "ms_edge", 11, "", 30, model::Author::kHost);  // kept: at the point
  AddTurn(kParent, "tu_d", 12, 31, std::nullopt, "n3", model::TurnState::kRunning);
  AddMessage(kParent, "ms_d1", 13, "tu_d", 31, model::Author::kPerson);  // the running turn's
  AddMessage(kParent, "ms_late", 14, "", 35, model::Author::kHost);      // after the point
  // Taken before the fork, to show afterwards that the parent's rows were not renumbered.
  const std::vector<model::Message> parent_before = All(kParent);

  api::ForkSessionResult r = svc_->workspace().Fork(ForkReq("f1"));
  // No op id, because a parent without a subject is forked on this device.
  EXPECT_FALSE(r.OpID);
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);

  model::Session fork = Row(r.SessionID);
  EXPECT_EQ(fork.ForkOf, kParent);
  EXPECT_EQ(fork.ForkConversation, "conv-p");
  // The native id of the last copied turn, not that of the running turn "n3".
  EXPECT_EQ(fork.ForkTurn, "n2");
  // Generation 1 belongs to the copied run, so the fork's first real start is generation 2.
  EXPECT_EQ(fork.Generation, 1);
  EXPECT_EQ(fork.AgentName, "mia");
  EXPECT_EQ(fork.Harness, "echo");
  EXPECT_EQ(fork.Workdir, agent_dir_);
  EXPECT_EQ(fork.Title, "Parent (fork)");

  model::Runtime rt = Runtime(fork.RuntimeID);
  EXPECT_THAT(rt.ID, ::testing::MatchesRegex("rt_[0-9a-f]{32}"));
  EXPECT_EQ(rt.SessionID, fork.ID);
  EXPECT_EQ(rt.Generation, 1);
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_TRUE(rt.Stopped);
  // The run starts when the first copied turn opened, at 10, even though the intro message is from
  // 5.
  EXPECT_EQ(rt.StartedAt, At(10));
  EXPECT_EQ(rt.ObservedAt, At(30));
  EXPECT_EQ(rt.ExitedAt, At(30));
  EXPECT_FALSE(rt.PID);

  std::vector<model::Turn> turns = Turns(fork.ID);
  ASSERT_EQ(turns.size(), 3u);
  struct WantTurn {
    std::string ext, native;
    int64_t seq;
    model::TurnState state;
  };
  // The turns' old numbers 4, 8 and 10 become 4, 6 and 8, because messages are counted in between:
  // 1, 2, 4, 7, 9 and 11 become 1, 2, 3, 5, 7 and 9. At the tie on 4 the message goes first, so it
  // gets 3 and the turn 4.
  const WantTurn want_turns[] = {{"t1", "n1", 4, model::TurnState::kEnded},
                                 {"t2", "", 6, model::TurnState::kFailed},
                                 {"t3", "n2", 8, model::TurnState::kEnded}};
  // Generated ids can't be known beforehand, so a message's turn is checked through the ext id,
  // which is numbered in order.
  std::map<std::string, std::string> ext_of_turn;  // the fork's turn id -> its ext id
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    const model::Turn& t = turns[i];
    EXPECT_THAT(t.ID, ::testing::MatchesRegex("tu_[0-9a-f]{32}"));
    EXPECT_EQ(t.SessionID, fork.ID);
    EXPECT_EQ(t.RuntimeID, rt.ID);
    EXPECT_EQ(t.ExtID, want_turns[i].ext);
    EXPECT_EQ(t.NativeID, want_turns[i].native);
    EXPECT_EQ(t.Seq, want_turns[i].seq);
    EXPECT_EQ(t.State, want_turns[i].state);
    EXPECT_TRUE(t.Copied);
    EXPECT_FALSE(t.Usage);
    EXPECT_EQ(t.Model, "echo-1");
    ext_of_turn[t.ID] = t.ExtID;
  }

  std::vector<model::Message> ms = All(fork.ID);
  struct WantMessage {
    std::string text, ext, turn;  // turn: the ext id of its copied turn
    int64_t seq;
  };
  const WantMessage want[] = {
      {"said ms_intro", "f1", "", 1}, {"said ms_a1", "f2", "t1", 2}, {"said ms_a2", "f3", "t1", 3},
      {"said ms_b1", "f4", "t2", 5},  {"said ms_c1", "f5", "t3", 7}, {"said ms_edge", "f6", "", 9},
  };
  // One more than the copied messages: the note that writeFork adds last.
  ASSERT_EQ(ms.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].text);
    const model::Message& m = ms[i];
    EXPECT_EQ(m.Text, want[i].text);
    EXPECT_EQ(m.ExtID, want[i].ext);
    EXPECT_EQ(m.Seq, want[i].seq);
    EXPECT_EQ(m.TurnID.empty() ? "" : ext_of_turn[m.TurnID], want[i].turn);
    EXPECT_THAT(m.ID, ::testing::MatchesRegex("ms_[0-9a-f]{32}"));
    EXPECT_EQ(m.SessionID, fork.ID);
    EXPECT_EQ(m.RuntimeID, rt.ID);
  }
  const model::Message& note = ms.back();
  // The copy used 1 to 9, so the note takes the next number.
  EXPECT_EQ(note.Seq, 10);
  EXPECT_EQ(note.ExtID, "forked");
  EXPECT_EQ(note.HostKind, "forked");
  EXPECT_EQ(note.Author, model::Author::kHost);
  EXPECT_EQ(note.Text, "Forked from Parent: the agent knows the conversation above.");
  EXPECT_EQ(note.Args(),
            (std::map<std::string, std::string>{{"session", kParent}, {"title", "Parent"}}));
  ASSERT_EQ(note.ActionList().size(), 1u);
  EXPECT_EQ(note.ActionList()[0].Kind, "open_session");
  EXPECT_EQ(note.ActionList()[0].Value, kParent);
  EXPECT_EQ(note.RuntimeID, rt.ID);
  EXPECT_TRUE(note.TurnID.empty());

  st_->Read([&](store::Tx& tx) {
    EXPECT_EQ(dal::HistSeq(tx, fork.ID), 10);
    // The history stands at 10 but only 9 count as seen, which leaves the note as the one new
    // message.
    EXPECT_EQ(dal::SeenAndLastTurnEnd(tx, fork.ID).first, 9) << "the copy counts as seen";
    // The parent's conversation is stored on the session as the one to branch. The fork has none
    // of its own yet, which is why it can't be forked before it has run.
    EXPECT_TRUE(dal::HarnessConversation(tx, fork.ID).empty());
  });
  // The parent is as it was.
  std::vector<model::Message> parent_after = All(kParent);
  ASSERT_EQ(parent_after.size(), parent_before.size());
  for (size_t i = 0; i < parent_after.size(); ++i) {
    EXPECT_EQ(parent_after[i].ID, parent_before[i].ID);
    EXPECT_EQ(parent_after[i].Seq, parent_before[i].Seq);
  }
  // Four turns, the running one included: leaving it out of the copy does not touch it in the
  // parent.
  EXPECT_EQ(Turns(kParent).size(), 4u);
}

// The messages are read in pages; a parent of more than a page keeps them all, in order.
TEST_F(ForkTest, CopiesAcrossPages) {
  NewFork();
  AddParent();
  // Numbered after all 1200 messages, so the turn must come last in the copy too.
  AddTurn(kParent, "tu_a", 1201, 10, 20, "n1");
  st_->Commit([&](store::Tx& tx) {
    // With pages of 500 the read takes 500, 500 and 200 messages, going on after numbers 500 and
    // 1000; the short third page ends the loop. The text is the number, so a lost, doubled or
    // misplaced message shows at once.
    for (int i = 1; i <= 1200; ++i) {
      model::Message m;
      m.ID = "ms_" + std::to_string(i);
      m.SessionID = kParent;
      m.RuntimeID = kParentRun;
      m.ExtID = m.ID;
      m.TurnID = "tu_a";
      m.Author = model::Author::kAgent;
      m.Text = std::to_string(i);
      m.CreatedAt = At(10);
      m.UpdatedAt = At(10);
      m.Seq = i;
      dal::InsertMessage(tx, m);
    }
  });
  const std::string fork = svc_->workspace().Fork(ForkReq("f1")).SessionID;
  std::vector<model::Message> ms = All(fork);
  ASSERT_EQ(ms.size(), 1201u);
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(ms[i].Text, std::to_string(i + 1));
    ASSERT_EQ(ms[i].Seq, i + 1);
  }
  EXPECT_EQ(Turns(fork).at(0).Seq, 1201);
  EXPECT_EQ(ms.back().HostKind, "forked");
  EXPECT_EQ(ms.back().Seq, 1202);
}

TEST_F(ForkTest, Titles) {
  NewFork();
  std::string long_title, first_193;
  for (int i = 0; i < 200; ++i) {
    // Mixes one-byte and two-byte characters, so a title cut by bytes would give another result
    // than one cut by characters.
    long_title += i % 2 ? "é" : "a";
    // The suffix " (fork)" has 7 characters and a title may have 200, which leaves 193 for the
    // parent's; index 192 is the 193rd.
    if (i == 192) first_193 = long_title;
  }
  EndedParent(ParentSpec().Title(long_title));

  struct Case {
    std::string name;
    std::optional<std::string> title;
    std::string want;
  };
  const Case cases[] = {
      {"default: the first 193 characters", std::nullopt, first_193 + " (fork)"},
      {"given, trimmed", "  Mine  ", "Mine"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a command id of its own: the same id with another title is refused as
    // already used.
    api::ForkSessionResult r =
        svc_->workspace().Fork(ForkReq("t" + std::to_string(++n), kParent, c.title));
    EXPECT_EQ(Row(r.SessionID).Title, c.want);
  }
  // The shortened default fills the limit exactly.
  EXPECT_EQ(base::RuneCount(Row(svc_->workspace().Fork(ForkReq("t9")).SessionID).Title), 200u);
  // One character over the limit. A title given by the caller is refused, not shortened like the
  // default.
  std::string too_long(201, 'x');
  const std::exception_ptr e =
      base::Thrown([&] { svc_->workspace().Fork(ForkReq("t10", kParent, too_long)); });
  const auto* f = base::As<fail::Error>(e);
  ASSERT_NE(f, nullptr);
  // The field stays "title": Fork moves only refusals of the parent to "id", and this one comes
  // from the creation.
  EXPECT_EQ(f->Field(), "title");
  // The note names the parent by its whole title.
  std::vector<model::Message> ms = All(svc_->workspace().Fork(ForkReq("t11")).SessionID);
  // The copy carries the parent's title as stored, so the shortening done for the fork's own title
  // does not reach the note.
  EXPECT_EQ(ms.back().Text,
            "Forked from " + long_title + ": the agent knows the conversation above.");
}

TEST_F(ForkTest, ReplayByCommandID) {
  NewFork();
  EndedParent();
  // A second parent that is just as fit to fork, so the refusal below can only be about the
  // command id.
  EndedParent(ParentSpec().Id("se_0000000000000000000000000000000q"));

  api::ForkSessionResult first = svc_->workspace().Fork(ForkReq("f1"));
  // The parent is checked again, then the creation answers with the session it made before. Its
  // ForkedFrom is still this parent, so Fork accepts it as a replay.
  api::ForkSessionResult again = svc_->workspace().Fork(ForkReq("f1"));
  EXPECT_EQ(again.SessionID, first.SessionID);
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Receipt->CommandID, "f1");
  // Two parents and the one fork.
  EXPECT_EQ(Sessions().size(), 3u) << "one fork made";
  // The parent's two messages and the note; a second copy would have added more.
  EXPECT_EQ(All(first.SessionID).size(), 3u) << "the copy written once";

  // The command id of one fork is not the replay of another parent's, nor of another title.
  ExpectFail([&] { svc_->workspace().Fork(ForkReq("f1", "se_0000000000000000000000000000000q")); },
             fail::CommonCommandIdWasAlreadyUsed());
  // The parent matches here, so Fork's own comparison would let it pass; the refusal rests on the
  // creation noticing that the title changed.
  ExpectFail([&] { svc_->workspace().Fork(ForkReq("f1", kParent, "Other")); },
             fail::CommonCommandIdWasAlreadyUsed());
  EXPECT_EQ(Sessions().size(), 3u);
}

TEST_F(ForkTest, SubjectForkIsSentAsSessionOp) {
  std::vector<api::SendSessionOpRequest> sent;
  // Must be set before NewFork. It answers with made-up ids counted from the requests so far, so
  // the first op is "op_1".
  sender_.send = [&](const api::SendSessionOpRequest& r) {
    sent.push_back(r);
    // The title "fail" picks the failing answer, so one handler serves both outcomes.
    if (r.Title && *r.Title == "fail") throw fail::SessionHostSendsNoSessionOps();
    api::SessionOpResult out;
    out.Op = std::make_shared<api::SessionOp>();
    out.Op->ID = "op_" + std::to_string(sent.size());
    out.Op->SessionID = "se_0000000000000000000000000000000" + std::to_string(sent.size());
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = r.WriteMeta->CommandID;
    return out;
  };
  NewFork();
  EndedParent(ParentSpec().Subject("sub_1"));

  api::ForkSessionResult r = svc_->workspace().Fork(ForkReq("f1"));
  EXPECT_EQ(r.SessionID, "se_00000000000000000000000000000001");
  EXPECT_EQ(r.OpID, "op_1");
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->CommandID, "f1");
  api::ForkSessionResult titled = svc_->workspace().Fork(ForkReq("f2", kParent, "Mine"));
  EXPECT_EQ(titled.OpID, "op_2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].WriteMeta->CommandID, "f1");
  EXPECT_EQ(sent[0].Kind, api::SessionOpKind::CREATE);
  EXPECT_EQ(sent[0].ForkOf, kParent);
  // An unset title is passed on unset; no default is filled in on this path.
  EXPECT_FALSE(sent[0].Title);
  EXPECT_EQ(sent[1].Title, "Mine");
  EXPECT_EQ(Sessions().size(), 1u) << "the fork is made when the op comes back";

  // The sender's failure is the answer.
  ExpectFail([&] { svc_->workspace().Fork(ForkReq("f3", kParent, "fail")); },
             fail::SessionHostSendsNoSessionOps());
}

// A real parent with a turn of the echo agent; the fork's first start asks the harness to
// branch the parent's conversation, until the fork has had a turn of its own.
TEST_F(ForkTest, FirstStartBranchesParentConversation) {
  NewFork();
  const std::string parent = Created("p1", "Real parent");
  const std::string parent_run = StartReadyOf(parent, "p2");
  Submit(parent_run, "hello");
  // The fork has to wait for this: while the parent's only turn is running, forkable finds no
  // ended turn.
  Until(
      [&] {
        std::vector<model::Turn> ts = Turns(parent);
        return ts.size() == 1 && ts[0].State != model::TurnState::kRunning;
      },
      "the parent's turn ended");
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, parent); });
  ASSERT_FALSE(conversation.empty());
  const std::string through = Turns(parent)[0].NativeID;

  const std::string fork = svc_->workspace().Fork(ForkReq("f1", parent)).SessionID;
  // The request is built from what forkOf stored on the session: the parent's conversation and the
  // native id of its last copied turn.
  EXPECT_EQ(ForkSteps::ForkStart(*svc_, *st_, fork), (harness::Fork{conversation, through}));
  EXPECT_EQ(Turns(fork).size(), 1u);

  // Opening the fork starts its run from the parent's conversation.
  api::OpenSessionRequest open;
  open.WriteMeta = std::make_shared<api::WriteMeta>();
  open.WriteMeta->CommandID = "o1";
  open.ID = fork;
  api::OpenSessionResult opened = svc_->openings().Open(open);
  ASSERT_TRUE(opened.Summary && opened.Summary->Runtime);
  const std::string run = opened.Summary->Runtime->ID;
  // Waits until the run is at its prompt before the messages are read, so the line about branching
  // has had time to arrive.
  Await(run, [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kAtPrompt; });
  std::vector<model::Message> ms = All(fork);
  const std::string branching = "branching " + conversation + " through " + through;
  EXPECT_TRUE(std::any_of(ms.begin(), ms.end(), [&](const model::Message& m) {
    return m.Text == branching;
  })) << "the harness was given the fork request";
  EXPECT_EQ(Row(fork).ForkConversation, conversation) << "kept until a turn of its own";
  // Opening the fork did not use up the request: another start before the fork's first own turn
  // would branch again.
  EXPECT_EQ(ForkSteps::ForkStart(*svc_, *st_, fork), (harness::Fork{conversation, through}));

  // A turn of its own: later starts resume the fork's own conversation.
  Submit(run, "again");
  Until(
      [&] {
        std::vector<model::Turn> ts = Turns(fork);
        // The first turn is the copied one, so the fork's own is at index 1. The size is tested
        // first because that turn may not be there yet.
        return ts.size() == 2 && ts[1].State != model::TurnState::kRunning;
      },
      "the fork's own turn ended");
  EXPECT_FALSE(ForkSteps::ForkStart(*svc_, *st_, fork));
}

// The other way for a branch to end: not by a turn of the fork's own, but by a start that leaves
// the parent's conversation aside.
TEST_F(ForkTest, NewConversationEndsTheBranch) {
  NewFork();
  EndedParent();
  const std::string fork = svc_->workspace().Fork(ForkReq("f1")).SessionID;
  ASSERT_TRUE(ForkSteps::ForkStart(*svc_, *st_, fork));

  // A start that resumes nothing begins a conversation of the fork's own.
  const std::string run = StartReadyOf(fork, "s1");
  EXPECT_TRUE(Row(fork).ForkConversation.empty());
  // ForkTurn alone asks for nothing; once ForkConversation is empty, a start no longer branches.
  EXPECT_EQ(Row(fork).ForkTurn, "n1") << "the fork point stays as written";
  EXPECT_FALSE(ForkSteps::ForkStart(*svc_, *st_, fork));
  for (const model::Message& m : All(fork)) {
    // With position 0, rfind can match only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(m.Text.rfind("branching ", 0), std::string::npos) << m.Text;
  }
  // The copied run took generation 1.
  EXPECT_EQ(Runtime(run).Generation, 2);
}

// A parent with a worktree of its own: the fork works in a worktree made from what the parent's
// holds, and a creation refused in its write leaves no worktree behind.
TEST_F(ForkTest, ParentWorktree) {
  // A worktree needs a repository to come from, so the Agent's folder becomes one before the
  // session is created.
  MakeRepo(agent_dir_);
  NewFork();
  AddAgent("bob", "echo", agent_dir_);
  api::CreateSessionRequest with = CreateReq("p1");
  with.Worktree = true;
  const std::string parent = svc_->sessions().Create(with).Session->ID;
  const model::Session p = Row(parent);
  ASSERT_TRUE(p.Worktree && !p.Worktree->Dir.empty());
  const std::string parent_dir = p.Worktree->Dir;
  // The test never commits this file, so the fork can have it only if its worktree is made from
  // the parent's folder as it stands, not just from the last commit.
  Put(parent_dir + "/notes.txt", "said before the fork\n");
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    // Follows the rule of AddTurn for run ids, so the turn added below belongs to this run.
    rt.ID = "rt_" + parent.substr(3);
    rt.SessionID = parent;
    rt.Generation = 1;
    rt.State = model::RuntimeState::kExited;
    dal::InsertRuntime(tx, rt);
    dal::SetHarnessConversation(tx, parent, "conv-w");
  });
  AddTurn(parent, "tu_w1", 1, 10, 20, "n1");

  // Worktrees lie two levels below the root, so both levels are walked to list them.
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/worktrees")) {
      for (const auto& w : std::filesystem::directory_iterator(e.path())) {
        out.push_back(w.path().string());
      }
    }
    return out;
  };
  Spec spec;
  spec.ForkOf = parent;
  // Bob is refused by forkOf, inside the write, at a point where the fork's worktree may already
  // be on disk.
  ExpectFail([&] { svc_->sessions().CreateAs(CreateReq("c1", "bob"), spec); },
             fail::SessionForkRunsAsParentAgent("mia"));
  // An exact list: a folder left over from the refused fork would fail it, and so would the loss
  // of the parent's.
  EXPECT_THAT(folders(), ::testing::ElementsAre(parent_dir)) << "the refused fork's worktree went";

  const model::Session fork = Row(svc_->workspace().Fork(ForkReq("f1", parent)).SessionID);
  ASSERT_TRUE(fork.Worktree && !fork.Worktree->Dir.empty());
  EXPECT_NE(fork.Worktree->Dir, parent_dir);
  EXPECT_EQ(fork.Worktree->ForkedFrom, parent_dir);
  // The fork works in its own worktree and not in the Agent's folder, unlike a fork of a parent
  // without one.
  EXPECT_EQ(fork.Workdir, fork.Worktree->Dir);
  EXPECT_EQ(base::ReadFile(fork.Worktree->Dir + "/notes.txt"), "said before the fork\n");
  EXPECT_EQ(fork.ForkConversation, "conv-w");
  EXPECT_EQ(Turns(fork.ID).size(), 1u);
}

}  // namespace
}  // namespace quav::session::service
