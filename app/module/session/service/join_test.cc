// Joined messages on the real service, its run a queued one whose harness joins as the test
// scripts: what a join is refused with, what it records and binds to a turn, a command id typing
// once, the note of a join the harness dropped, and a queued message that joins a running turn.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/module/session/dal/held.h"
#include "app/module/session/service/service_testing.h"
#include "base/error.h"

namespace quav::session::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kRuntime[] = "rt_00000000000000000000000000000001";

// A run whose harness joins a message into its turn as the test says.
class JoiningRun : public QueuedRun, public harness::Joiner {
 public:
  // The text is noted before any refusal, so Joined() also shows attempts that failed. Names count
  // from the noted texts: the first message gets "j1", the name the tests later feed back in their
  // observations.
  std::string Join(const base::Context&, const harness::Input& in) override {
    std::lock_guard lock(mu);
    joined.push_back(in.Text);
    if (refuse) std::rethrow_exception(refuse);
    return fmt::format("j{}", joined.size());
  }
  std::vector<std::string> Joined() {
    std::lock_guard lock(mu);
    return joined;
  }
  std::mutex mu;  // guards joined and refuse
  std::vector<std::string> joined;
  std::exception_ptr refuse;
};

class JoinTest : public ServiceTest {
 protected:
  // The service is built here with ServeOps on, over the store of the base fixture.
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    Options o = Opts();
    o.ServeOps = true;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // The session with a live run of that harness run, its agent busy in a turn or at its prompt.
  std::shared_ptr<LiveRun> Live(std::shared_ptr<harness::Run> harness_run, bool busy,
                                const std::string& session = kSession,
                                const std::string& runtime = kRuntime) {
    AddSession(session);
    // Keep returns a function that undoes it; TearDown calls each one before the base fixture is
    // torn down.
    kept_.push_back(Keep(session));
    // The stored runtime carries the readiness that Joinable and joinMessage test, while the
    // LiveRun adopted below carries the harness. Both need the same runtime id to be seen as one
    // conversation.
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = runtime;
      rt.SessionID = session;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      rt.Readiness = busy ? model::Readiness::kBusy : model::Readiness::kAtPrompt;
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, session);
      s->RuntimeID = runtime;
      dal::UpdateSession(tx, *s);
    });
    auto run = std::make_shared<LiveRun>();
    run->runtimeID = runtime;
    run->session = session;
    run->harness = "echo";
    run->features.Messages = true;
    run->run = std::move(harness_run);
    ServicePeer::Adopt(*svc_, runtime, run);
    return run;
  }
  // An empty author and no sender skip the id checks on them in joinMessage, and the message is
  // recorded as a person's.
  api::SendMessageResult Join(const std::string& command, const std::string& text,
                              const std::string& session = kSession) {
    return svc_->delivery().JoinTaskMessage(SendReq(command, text, session), "", std::nullopt);
  }
  // Hands observations to the run's pump and waits until they are applied.
  void Feed(const std::shared_ptr<JoiningRun>& run, std::vector<harness::Observation> os) {
    // Sequence numbers run on through the whole test: two calls with one observation each send 1
    // and then 2. The wait ends when the stored ObsSeq reaches the last one sent. It watches
    // kRuntime alone, so this suits only a run made with the default ids.
    for (harness::Observation& o : os) {
      o.Seq = ++seq_;
      ASSERT_TRUE(run->q->Send(std::move(o)));
    }
    const int64_t last = seq_;
    Await(kRuntime, [&](const model::Runtime& rt) { return rt.ObsSeq >= last; });
  }
  // The join name is left empty for observations that concern a turn and no joined message.
  static harness::Observation Obs(harness::ObservationKind kind, std::string turn,
                                  std::string join = "") {
    harness::Observation o;
    o.Kind = kind;
    o.TurnID = std::move(turn);
    o.Join = std::move(join);
    return o;
  }
  // Filtering by author leaves out the notes the service writes beside a message, so the size
  // counts what was really recorded for a person.
  std::vector<model::Message> Persons() {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kPerson) out.push_back(m);
    }
    return out;
  }
  void TearDown() override {
    for (auto& release : kept_) release();
    ServiceTest::TearDown();
  }

  std::vector<std::function<void()>> kept_;
  int64_t seq_ = 0;
};

// Each case gets its own session, runtime and harness run, so a waiting entry or a scripted
// refusal cannot leak into the next. The expected input effect is 0 when the text itself is
// refused, 1 when the message is known not to have gone in, and 2 when that is uncertain.
TEST_F(JoinTest, AJoinIsRefusedWithNothingTypedWhenTheTurnCannotTakeIt) {
  struct Case {
    std::string name;
    bool joiner;
    bool busy;
    // Runs after the live run is set up and before the join; null where the two flags or the text
    // already bring about the refusal.
    std::function<void(const std::shared_ptr<LiveRun>&, JoiningRun*)> before;
    std::string text;
    std::string key;
    std::string says;
    int effect;
  };
  const std::vector<Case> cases = {
      {"at the prompt", true, false, nullptr, "hi", "session.not_joined",
       "no turn runs; nothing was sent", 1},
      {"a harness that takes nothing", false, true, nullptr, "hi", "session.not_joined",
       "the echo harness takes nothing while a turn runs; nothing was sent", 1},
      {"another waits", true, true,
       [](const std::shared_ptr<LiveRun>& run, JoiningRun*) {
         // JoiningRun names its joins from "j1", so "j0" can only stand for some other message.
         // The lock is the one Joinable takes to read joins.
         std::lock_guard input(run->input);
         run->joins["j0"] = "ms_waiting";
       },
       "hi", "session.not_joined", "another message waits to join the turn; nothing was sent", 1},
      {"a message on its way", true, true,
       [](const std::shared_ptr<LiveRun>& run, JoiningRun*) {
         // A pending wait makes the run count as sending, which give checks before it looks at
         // joins; hence a different key from the case above.
         std::lock_guard lock(run->sendMu);
         run->waiting = std::make_shared<LiveRun::Wait>();
       },
       "hi", "session.message_being_sent",
       "a message is being sent to the agent; nothing was typed", 1},
      {"the harness cannot now", true, true,
       [](const std::shared_ptr<LiveRun>&, JoiningRun* j) {
         // Here, unlike in the cases above, the harness is really asked and its own error is
         // turned into the refusal. The next two cases go the same way with errors that carry
         // their text into the message.
         j->refuse = std::make_exception_ptr(base::Error(harness::ErrNotAtPrompt));
       },
       "hi", "session.not_joined", "the agent cannot take it in this turn; nothing was sent", 1},
      {"not delivered", true, true,
       [](const std::shared_ptr<LiveRun>&, JoiningRun* j) {
         j->refuse = std::make_exception_ptr(base::Error(harness::ErrAnswerNotDelivered));
       },
       "hi", "session.message_not_delivered",
       "the message was not delivered: adapter: answer frame was not delivered", 1},
      {"uncertain", true, true,
       [](const std::shared_ptr<LiveRun>&, JoiningRun* j) {
         // The only case with effect 2: the harness cannot tell whether the text arrived, so the
         // refusal must not say that nothing was sent.
         j->refuse = std::make_exception_ptr(base::Error(harness::ErrAnswerUncertain));
       },
       "hi", "session.message_not_given",
       "the message could not be given: adapter: answer frame delivery is uncertain", 2},
      {"blank", true, true, nullptr, "   ", "session.text_must_1_characters",
       "text must be 1 to 65536 characters", 0},
      {"one too long", true, true, nullptr, std::string(65537, 'a'),
       "session.text_must_1_characters", "text must be 1 to 65536 characters", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter moves on only in the second line, so a session and its runtime share a number:
    // the first case has both ending in 600, the second in 601. The nine cases stop at 608, clear
    // of the 6ff used after the loop.
    const std::string session = fmt::format("se_{:032x}", 0x600 + n);
    const std::string runtime = fmt::format("rt_{:032x}", 0x600 + n++);
    auto joining = std::make_shared<JoiningRun>();
    // A plain QueuedRun is no Joiner, so the capability look-up finds none. The JoiningRun made
    // above is then not part of the live run.
    std::shared_ptr<harness::Run> harness_run =
        c.joiner ? std::static_pointer_cast<harness::Run>(joining) : std::make_shared<QueuedRun>();
    std::shared_ptr<LiveRun> run = Live(harness_run, c.busy, session, runtime);
    if (c.before) c.before(run, joining.get());
    // Joinable is held to the refusals it can foresee: no turn, no joiner, another message
    // waiting. A harness that declines shows itself only when asked, so that case is left out.
    if (c.key == "session.not_joined" && c.name != "the harness cannot now") {
      EXPECT_FALSE(svc_->delivery().Joinable(session)) << c.name;
    }
    std::exception_ptr err = base::Thrown([&] { Join("cmd", c.text, session); });
    EXPECT_EQ(KeyOf(err), c.key) << c.name;
    const auto* f = base::As<fail::Error>(err);
    // An assertion that stops the test, because f is dereferenced just below.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->Message(), c.says) << c.name;
    EXPECT_EQ(f->InputEffect(), c.effect) << c.name;
    // Holds for the uncertain case too: a message is recorded only once the harness has accepted
    // it.
    EXPECT_TRUE(Messages(session).empty()) << c.name << ": nothing recorded";
  }
  // A text of exactly 65536 characters joins.
  auto joining = std::make_shared<JoiningRun>();
  Live(joining, true, fmt::format("se_{:032x}", 0x6ff), fmt::format("rt_{:032x}", 0x6ff));
  // The upper edge from the accepted side; the table's last case is one character longer and is
  // refused.
  EXPECT_TRUE(Join("long", std::string(65536, 'b'), fmt::format("se_{:032x}", 0x6ff)).Message);
}

TEST_F(JoinTest, AJoinedMessageIsRecordedOnceAndBoundToTheTurnThatTookIt) {
  auto joining = std::make_shared<JoiningRun>();
  std::shared_ptr<LiveRun> run = Live(joining, true);
  // The turn has to be stored before the harness names it as the taker, so that "t1" can be
  // resolved to a turn ID.
  Feed(joining, {Obs(harness::KindTurnOpened, "t1")});
  EXPECT_TRUE(svc_->delivery().Joinable(kSession));

  api::SendMessageResult first = Join("join-1", "and this too");
  ASSERT_TRUE(first.Message);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // Recorded before the harness named its turn: it waits, and the turn takes no other.
  EXPECT_FALSE(svc_->delivery().Joinable(kSession));
  std::vector<model::Message> persons = Persons();
  ASSERT_EQ(persons.size(), 1u);
  // The external id is built from the command id, which ties the recorded message to the command
  // that sent it.
  EXPECT_EQ(persons[0].ExtID, "person-join-1");
  EXPECT_EQ(persons[0].TurnID, "");

  // The same command id again: the first result, and the harness saw one message.
  api::SendMessageResult again = Join("join-1", "and this too");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Message->ID, first.Message->ID);
  EXPECT_THAT(joining->Joined(), ElementsAre("and this too"));

  // "j1" is what JoiningRun returned for its first message. The observation binds the message
  // already stored, so there is still one row, now with the turn's stored ID and not the harness's
  // "t1".
  Feed(joining, {Obs(harness::KindJoined, "t1", "j1")});
  persons = Persons();
  ASSERT_EQ(persons.size(), 1u);
  EXPECT_FALSE(persons[0].TurnID.empty());
  EXPECT_EQ(persons[0].TurnID, Turns()[0].ID);
  // Taken by its turn: the run takes the next joined message.
  EXPECT_TRUE(svc_->delivery().Joinable(kSession));
}

// The drop names no turn, only the join. The message stays recorded, and the note tells the reader
// that the agent never got it.
TEST_F(JoinTest, AJoinTheHarnessDroppedLeavesANoteBesideTheMessage) {
  auto joining = std::make_shared<JoiningRun>();
  Live(joining, true);
  Feed(joining, {Obs(harness::KindTurnOpened, "t1")});
  api::SendMessageResult joined = Join("join-x", "too late");
  Feed(joining, {Obs(harness::KindJoinDropped, "", "j1")});
  std::optional<model::Message> note = Note(Messages(), "message-not-sent");
  ASSERT_TRUE(note);
  // The note is keyed by the command id, not by the harness's "j1", and HostRef points at the
  // message it speaks of.
  EXPECT_EQ(note->ExtID, "unsent:join-x");
  EXPECT_EQ(note->HostRef, joined.Message->ID);
  EXPECT_EQ(note->Text, "The message was not sent: it was stopped before it went to the agent.");
  EXPECT_EQ(note->Args().value_or(std::map<std::string, std::string>{}).at("reason"), "stopped");
  EXPECT_EQ(Persons().size(), 1u) << "the message itself stays";
  // A drop ends the wait just as being taken does, so the run can accept another joined message.
  EXPECT_TRUE(svc_->delivery().Joinable(kSession));
}

TEST_F(JoinTest, AQueuedMessageJoinsTheRunningTurnAndOnePointingElsewhereWaits) {
  auto joining = std::make_shared<JoiningRun>();
  Live(joining, true);
  Feed(joining, {Obs(harness::KindTurnOpened, "t1")});
  api::QueueMessageRequest q;
  q.WriteMeta = std::make_shared<api::WriteMeta>();
  q.WriteMeta->CommandID = "q1";
  q.ID = kSession;
  q.Text = "while you work";
  // QueueMessage first tries the running turn. Here the result carries a Message and no Held,
  // which shows that it joined instead of being kept for later.
  api::QueueMessageResult joined = svc_->delivery().QueueMessage(q);
  ASSERT_TRUE(joined.Message);
  EXPECT_FALSE(joined.Held);
  EXPECT_THAT(joining->Joined(), ElementsAre("while you work"));

  // The turn takes one joined message until it names it: the next is held for the turn's end.
  q.WriteMeta->CommandID = "q2";
  q.Text = "and later";
  api::QueueMessageResult held = svc_->delivery().QueueMessage(q);
  EXPECT_FALSE(held.Message);
  ASSERT_TRUE(held.Held);
  // The harness still has only the first text: the held message was never offered to it.
  EXPECT_THAT(joining->Joined(), ElementsAre("while you work"));
}

}  // namespace
}  // namespace quav::session::service
