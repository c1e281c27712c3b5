// Notification routing: notices held back until their turn or thread is known and replayed in
// order, the binding of the program's turns to the host's, the confirmation of a start, the
// bounds of what is held and remembered, and configuration warnings.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::SoFar;
using testing::StartedRun;

// The runs here have no read task: the test hands the run each line itself, so every step has
// settled when the call returns.
std::shared_ptr<AppServerRun> Quiet(const std::shared_ptr<Peer>& peer, RunSpec spec = {},
                                    base::TimeSource* clock = nullptr) {
  return StartedRun(peer, std::move(spec), clock, false);
}

// A line that fails to decode marks the test as failed but still yields an empty Message, so the
// helper never dereferences an empty optional.
Message Line(const std::string& text) {
  std::optional<Message> m = DecodeMessage(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : Message{};
}

// The params are spliced in as raw JSON, so they must already be a valid value. notice takes
// run.mu itself; the tests call this with the lock released.
void Notify(AppServerRun& run, std::string_view method, std::string_view params) {
  run.notice(
      Line(R"({"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}"));
}

// The id is copied from the captured request, so the answer carries the id of the very start it
// belongs to.
void Reply(AppServerRun& run, const Json& request, std::string_view result) {
  run.reply(
      Line(R"({"id":)" + request.at("id").dump() + R"(,"result":)" + std::string(result) + "}"));
}

// Submits a message (with a memory when asked) and gives its turn/start request.
Json Start(AppServerRun& run, Peer& peer, const Receiver<Observation>& obs, bool memory = false) {
  Input in;
  in.Text = "hello";
  if (memory) {
    harness::Memory m;
    m.Text = "notes";
    m.Refs = {"mem-1"};
    m.InjectionID = "inj-1";
    in.Memory = m;
  }
  run.Submit(base::Context(), in);
  // Taking the opening off the stream here lets each test compare only what its own notices and
  // replies cause.
  Observation opened = testing::Next(obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  // The request is left unanswered. Until a "turn/started" or a reply names it, the active turn
  // has an empty native id, which is the state in which routeLocked holds main-thread notices
  // back.
  return peer.TakeRequest("turn/start");
}

// Takes run.mu itself, so it is called outside the blocks that hold it. The result is in queue
// order, oldest first.
std::vector<std::string> HeldMethods(AppServerRun& run) {
  std::lock_guard lock(run.mu);
  std::vector<std::string> out;
  for (const BufferedNotice& b : run.buffered) out.push_back(b.message.Method);
  return out;
}

// The default logger's lines while it lives.
class Logs {
 public:
  // The handler keeps a pointer to this object. The tests declare their Logs before the run, so it
  // is destroyed after the run that logs through it.
  Logs() : before_(base::log::Default()) {
    base::log::SetDefault(base::log::Logger(base::log::TextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::log::kDebug)));
  }
  ~Logs() { base::log::SetDefault(before_); }
  std::vector<std::string> lines() {
    // Lines may come from a timer task while the test reads them, hence the lock and the returned
    // copy.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::log::Logger before_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The ids starting with "c" are the program's turn ids; the host numbers its own turns t1, t2 and
// so on. Most tests check how one is tied to the other.
constexpr std::string_view kStarted = R"({"threadId":"thr-main","turn":{"id":"c1"}})";
constexpr std::string_view kCompleted =
    R"({"threadId":"thr-main","turn":{"id":"c1","status":"completed"}})";

TEST(NoticeTest, EarlyNoticesWaitInOrderForTheTurnStartedThatBindsTheirTurn) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  Json req = Start(*run, *peer, obs);

  // c1 is in no binding yet and the active turn is unnamed, so routeLocked refuses this notice and
  // it is held. The three after it wait behind it, as they share its thread.
  Notify(*run, "item/started",
         R"({"threadId":"thr-main","turnId":"c1","item":{"id":"i1","type":"agentMessage"}})");
  Notify(*run, "item/agentMessage/delta",
         R"({"threadId":"thr-main","turnId":"c1","itemId":"i1","delta":"Hel"})");
  Notify(*run, "item/agentMessage/delta",
         R"({"threadId":"thr-main","turnId":"c1","itemId":"i1","delta":"lo"})");
  Notify(*run, "thread/tokenUsage/updated",
         R"({"threadId":"thr-main","turnId":"c1","tokenUsage":{"last":{"totalTokens":9}}})");
  EXPECT_EQ(HeldMethods(*run),
            (std::vector<std::string>{"item/started", "item/agentMessage/delta",
                                      "item/agentMessage/delta", "thread/tokenUsage/updated"}));

  // identifyLocked binds c1 to the active turn, and the replay right after it routes the four held
  // notices before this one is routed itself.
  Notify(*run, "turn/started", kStarted);
  {
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(run->buffered.empty());
    ASSERT_TRUE(run->active);
    EXPECT_EQ(run->active->native, "c1");
    EXPECT_EQ(run->roots.at("c1"), run->active);
    EXPECT_EQ(run->history, (std::vector<std::string>{"c1"}));
  }
  // What they report came in their order; the reply naming the same turn fails nothing.
  Reply(*run, req, R"({"turn":{"id":"c1"}})");
  // The reply passes because c1 is already bound to this same turn; startedLocked then neither
  // binds nor replays a second time.
  std::vector<Observation> reported = SoFar(*run, obs);
  std::string last;
  for (const Observation& o : reported) {
    EXPECT_TRUE(o.Kind == KindMessage || o.Kind == KindContext) << KindName(o.Kind);
    // Each message observation carries the text grown so far, "Hel" and then "Hello", so only the
    // last one is compared and their number is left open.
    if (o.Kind == KindMessage) last = o.Text;
  }
  EXPECT_EQ(last, "Hello");

  // This turn has no memory waiting for a reply, so the end finishes it at once instead of being
  // parked in its completion.
  Notify(*run, "turn/completed", kCompleted);
  std::vector<Observation> end = testing::Until(obs, KindReady);
  ASSERT_THAT(testing::Kinds(end), ::testing::ElementsAre(KindMessage, KindTurnEnded, KindReady));
  EXPECT_TRUE(end[0].Final);
  EXPECT_EQ(end[1].TurnID, "t1");
  EXPECT_EQ(end[1].NativeTurn, "c1");
}

TEST(NoticeTest, NoticesBeforeTheThreadOpensAreReplayedWithinTheirHoldBack) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer, {}, &clock);
  auto obs = run->Observations();
  {
    std::lock_guard lock(run->mu);
    // With an empty thread id, even "thr-main" does not match the main thread, so both notices
    // below are treated as another thread's and held.
    run->thread.clear();
  }
  Notify(*run, "turn/started", kStarted);
  Notify(*run, "turn/completed", kCompleted);
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/started", "turn/completed"}));
  // 9 s is below the 10 s of kHoldFor. It is the "turn/started" that needs this: without it
  // nothing would open a turn for the end to finish.
  clock.Advance(9 * base::kSecond);
  {
    std::lock_guard lock(run->mu);
    run->thread = std::string(testing::kThread);
    // Setting the thread by hand triggers no replay, so the test asks for one. With no active turn
    // and no late start, identifyLocked opens a turn for c1, and then both notices can be routed.
    run->replayBufferedLocked();
  }
  // The program's own turn opens before anything of it is reported.
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got),
            (std::vector<ObservationKind>{KindTurnOpened, KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].Source, SourceGoal);
  EXPECT_EQ(got[1].NativeTurn, "c1");

  // Held 10 s, they are gone.
  {
    std::lock_guard lock(run->mu);
    run->thread.clear();
  }
  Notify(*run, "turn/started", R"({"threadId":"thr-main","turn":{"id":"c2"}})");
  // The limit is exclusive: a notice is kept while now - at < 10 s, so at exactly 10 s it is
  // already too old.
  clock.Advance(10 * base::kSecond);
  {
    std::lock_guard lock(run->mu);
    run->thread = std::string(testing::kThread);
    run->replayBufferedLocked();
    EXPECT_TRUE(run->buffered.empty());
    // Expiry comes before identification in a replay, so the stale "turn/started" opens no turn.
    EXPECT_FALSE(run->active);
  }
  EXPECT_TRUE(SoFar(*run, obs).empty());
}

TEST(NoticeTest, TheReplayTimerDropsWhatWaitedTooLongAndSaysSo) {
  Logs logs;
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer, {}, &clock);
  Notify(*run, "item/started",
         R"({"threadId":"thr-other","turnId":"c9","item":{"id":"i","text":"secret"}})");
  // With no turn of the run waiting to be named, a turn's end expires like any other notice.
  Notify(*run, "turn/completed", R"({"threadId":"thr-other","turn":{"id":"c9"}})");
  // One sleeper is enough: both notices arrived at the same fake instant and fall due together, so
  // the timer armed for the first is kept. The clock must not move before that task sleeps on it.
  clock.AwaitSleepers(1);
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"item/started", "turn/completed"}));
  clock.Advance(10 * base::kSecond);
  // The timer's task empties the queue and arms nothing more.
  EXPECT_TRUE(testing::Settles(*run, [&] { return run->buffered.empty(); }));
  {
    std::lock_guard lock(run->mu);
    // With an empty queue and no late start there is no due moment, so scheduleReplayLocked clears
    // the timer and sets no new one.
    EXPECT_FALSE(run->replayTimer);
  }
  // Each is logged by its method and thread, without its content.
  std::vector<std::string> lines = logs.lines();
  // The order is fixed by the two passes of a replay: the item goes in the first, which spares
  // turn ends, and the end goes in the second, after it had its chance to be routed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("held too long"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("item/started"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("thr-other"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("turn/completed"), std::string::npos) << lines[1];
  for (const std::string& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(NoticeTest, AHeldTurnEndOutlivesTheHoldBackUntilItsTurnIsNamed) {
  Logs logs;
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer, {}, &clock);
  auto obs = run->Observations();
  Json req = Start(*run, *peer, obs);
  Notify(*run, "item/started",
         R"({"threadId":"thr-main","turnId":"c1","item":{"id":"i1","type":"agentMessage"}})");
  // The two notices get different deadlines: the item arrived at 0 s and is due at 10 s, the end
  // arrives at 5 s and is due at 15 s.
  clock.Advance(5 * base::kSecond);
  Notify(*run, "turn/completed", kCompleted);
  // The start's confirmation and the replay timer wait on the clock.
  clock.AwaitSleepers(2);
  // The clock now reads 15 s, so both have used up their hold-back. Only the end is spared,
  // because the active turn still has no native id.
  clock.Advance(10 * base::kSecond);
  // The timer fired: the item is gone, the end stays and arms nothing more, the clock cannot
  // end it.
  EXPECT_TRUE(testing::Settles(*run, [&] { return !run->replayTimer; }));
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/completed"}));
  // The clock reads 45 s and the end has been held 40 s. No timer is armed for it any more, so the
  // replay below is run by hand to show that expiry still spares it.
  clock.Advance(30 * base::kSecond);
  {
    std::lock_guard lock(run->mu);
    run->replayBufferedLocked();
  }
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/completed"}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("item/started"), std::string::npos) << logs.lines()[0];

  // The reply names the turn, and the end, held 40 s, ends it.
  Reply(*run, req, R"({"turn":{"id":"c1"}})");
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].NativeTurn, "c1");
  EXPECT_TRUE(HeldMethods(*run).empty());
  // Still only the item's line: the end was routed, not dropped.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(NoticeTest, AnEndBeforeTheReplyOfATurnWithMemoryComesAfterTheMemory) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  Json req = Start(*run, *peer, obs, true);
  // This binds c1 but leaves the memory in place; only the reply to the start reports or discards
  // it.
  Notify(*run, "turn/started", kStarted);
  // The turn is already named, so the end is routed rather than queued. As the memory is still
  // unreported, routeLocked stores the end in turn->completion, and startedLocked finishes the
  // turn with it after emitting the injection.
  Notify(*run, "turn/completed", kCompleted);
  EXPECT_TRUE(SoFar(*run, obs).empty());  // held until the reply
  Reply(*run, req, R"({"turn":{"id":"c1"}})");
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got),
            (std::vector<ObservationKind>{KindInjection, KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].InjectionID, "inj-1");
  EXPECT_EQ(got[1].TurnID, "t1");
}

TEST(NoticeTest, AnEndHeldBeforeTheTurnWasNamedIsReplayedWhenTheReplyNamesIt) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  Json req = Start(*run, *peer, obs);
  // Unlike in the test above, nothing has named the turn, so the end sits in the hold-back queue
  // and not in turn->completion. The replay that startedLocked runs after binding is what delivers
  // it.
  Notify(*run, "turn/completed", kCompleted);
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/completed"}));
  Reply(*run, req, R"({"turn":{"id":"c1"}})");
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].NativeTurn, "c1");
}

TEST(NoticeTest, ATurnTheProgramStartsOpensAHostTurn) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  // Nothing was submitted, so there is neither an active turn nor a late start to take up, and
  // identifyLocked opens a new turn for the goal.
  Notify(*run, "turn/started", R"({"threadId":"thr-main","turn":{"id":"c7"}})");
  Observation opened = testing::Next(obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  EXPECT_EQ(opened.TurnID, "t1");
  EXPECT_EQ(opened.Source, SourceGoal);
  {
    std::lock_guard lock(run->mu);
    ASSERT_TRUE(run->active);
    EXPECT_EQ(run->active->native, "c7");
  }
  // Another of the program's turns while this one runs bound is dropped.
  Notify(*run, "turn/started", R"({"threadId":"thr-main","turn":{"id":"c8"}})");
  EXPECT_TRUE(SoFar(*run, obs).empty());
  std::lock_guard lock(run->mu);
  // identifyLocked leaves the active turn alone because it is bound to c7. routeLocked then finds
  // no turn for c8 and none waiting for a name, so it counts the notice as handled and nothing is
  // held.
  EXPECT_EQ(run->roots.count("c8"), 0u);
  EXPECT_TRUE(run->buffered.empty());
}

TEST(NoticeTest, ATurnStartedDuringALateStartTakesItUp) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  {
    std::lock_guard lock(run->mu);
    // This stands for a start the host gave up on: the turn is no longer active, but its
    // confirmation may still come.
    auto late = std::make_shared<RootTurn>();
    late->id = "t1";
    late->source = SourceHost;
    late->compacting = true;
    // The number 1 is taken by the late turn, so the turn opened next becomes t2.
    run->turns = 1;
    UnconfirmedStart u;
    u.turn = late;
    u.id = 3;
    // The deadline must lie ahead: recoverStartLocked discards a late start once its time has
    // come, and the turn would then open with the goal as its source.
    u.until = base::Later(run->clockRef().Steady(), 60 * base::kSecond);
    run->unconfirmed = u;
  }
  Notify(*run, "turn/started", R"({"threadId":"thr-main","turn":{"id":"c4"}})");
  // The opening comes first because recoverStartLocked opens the turn before it emits the warning,
  // which already names t2.
  std::vector<Observation> got = testing::Next(obs, 2);
  EXPECT_EQ(got[0].Kind, KindTurnOpened);
  EXPECT_EQ(got[0].TurnID, "t2");
  EXPECT_EQ(got[0].Source, SourceHost);
  EXPECT_EQ(got[1].Kind, KindWarning);
  EXPECT_EQ(got[1].TurnID, "t2");
  EXPECT_EQ(got[1].Text, "codex confirmed the earlier start late; continuing turn t1");
  std::lock_guard lock(run->mu);
  // A late start is consumed when it is taken up, so a further "turn/started" cannot claim it
  // again.
  EXPECT_FALSE(run->unconfirmed);
  ASSERT_TRUE(run->active);
  EXPECT_EQ(run->active->native, "c4");
  EXPECT_TRUE(run->active->compacting);
}

TEST(NoticeTest, RepliesThatDoNotConfirmTheStartFailItsTurn) {
  struct Case {
    const char* name;
    const char* reply;  // the reply's members after its id
    bool earlier;       // c1 is bound to an earlier, ended turn
    bool named;         // "turn/started" named the turn c2 first
    const char* error;
  };
  // The cases reach the failures of startedLocked in turn: an error reply, a reply without a turn
  // id, an id bound to a different turn (c1), and an id other than the one the turn already has
  // (c3 against c2).
  const Case cases[] = {
      {"refused", R"("error":{"code":-32600,"message":"thread busy"})", false, false,
       "codex: thread busy"},
      {"no turn", R"("result":{"turn":{"status":"inProgress"}})", false, false,
       "codex named no turn"},
      {"an earlier turn", R"("result":{"turn":{"id":"c1"}})", true, false,
       "codex returned an existing turn; a new turn was not confirmed"},
      {"another turn than named", R"("result":{"turn":{"id":"c3"}})", false, true,
       "codex returned an existing turn; a new turn was not confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    auto run = Quiet(peer);
    auto obs = run->Observations();
    if (c.earlier) {
      // The lock covers only this block, since Start submits through the run's public call
      // afterwards.
      std::lock_guard lock(run->mu);
      auto old = std::make_shared<RootTurn>();
      old->id = "t0";
      old->ended = true;
      run->bindLocked(old, "c1");
    }
    // The turn carries a memory on purpose: a failed start discards it, so the expected
    // observations hold no KindInjection.
    Json req = Start(*run, *peer, obs, true);
    if (c.named) {
      Notify(*run, "turn/started", R"({"threadId":"thr-main","turn":{"id":"c2"}})");
    }
    // The case's text is spliced in as whole members, as a refusal has "error" where an answer has
    // "result"; the Reply helper can only build the latter.
    run->reply(Line(R"({"id":)" + req.at("id").dump() + "," + c.reply + "}"));
    std::vector<Observation> got = testing::Until(obs, KindReady);
    ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
    EXPECT_EQ(got[0].TurnID, "t1");
    EXPECT_EQ(got[0].End, EndOther);
    EXPECT_EQ(got[0].Error, c.error);
    std::lock_guard lock(run->mu);
    EXPECT_FALSE(run->active);
  }
}

TEST(NoticeTest, TokenCountsWhileIdleChangeOnlyTheCount) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  // No turn is active or awaited, so c5 belongs to nothing here; routeLocked stores the total and
  // treats the notice as handled.
  Notify(*run, "thread/tokenUsage/updated",
         R"({"threadId":"thr-main","turnId":"c5","tokenUsage":{"last":{"totalTokens":1234}}})");
  // Only totals above zero are stored, so this one leaves 1234 standing.
  Notify(*run, "thread/tokenUsage/updated",
         R"({"threadId":"thr-main","turnId":"c5","tokenUsage":{"last":{"totalTokens":0}}})");
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->tokens, 1234);
    EXPECT_TRUE(run->buffered.empty());
    // While a late start is pending the count may be its turn's: it waits.
    UnconfirmedStart u;
    u.turn = std::make_shared<RootTurn>();
    u.id = 2;
    u.until = base::Later(run->clockRef().Steady(), 60 * base::kSecond);
    run->unconfirmed = u;
  }
  // The pending start makes routeLocked refuse this notice before it touches the count: 99 is held
  // and 1234 stays.
  Notify(*run, "thread/tokenUsage/updated",
         R"({"threadId":"thr-main","turnId":"c6","tokenUsage":{"last":{"totalTokens":99}}})");
  EXPECT_TRUE(SoFar(*run, obs).empty());
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->tokens, 1234);
  EXPECT_EQ(run->buffered.size(), 1u);
}

TEST(NoticeTest, The129thBoundTurnForgetsTheOldest) {
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  // Held for the whole test, because bindLocked and routeLocked are called directly and expect
  // their caller to have the lock.
  std::lock_guard lock(run->mu);
  std::vector<std::shared_ptr<RootTurn>> turns;
  // The 129th binding brings the history to 129 entries, over the 128 of kMaxBound, so its front,
  // c1, leaves both history and roots.
  for (int i = 1; i <= 129; ++i) {
    auto t = std::make_shared<RootTurn>();
    t->id = "t" + std::to_string(i);
    run->bindLocked(t, "c" + std::to_string(i));
    turns.push_back(t);
  }
  EXPECT_EQ(run->roots.size(), 128u);
  EXPECT_EQ(run->history.size(), 128u);
  EXPECT_EQ(run->history.front(), "c2");
  EXPECT_EQ(run->roots.count("c1"), 0u);

  // A late end of the forgotten turn reaches it no more; one of the next still does.
  auto end_of = [&](const std::string& native) {
    std::string line =
        R"({"method":"turn/completed","params":{"threadId":"thr-main","turn":{"id":")" + native +
        R"(","status":"completed"}}})";
    Message m = Line(line);
    return run->routeLocked(m, *ReadEvent(m.Params));
  };
  // routeLocked ends only the active turn. Making the forgotten one active shows that it is the
  // missing binding that keeps the end from reaching it.
  run->active = turns[0];
  EXPECT_TRUE(end_of("c1"));  // dropped
  EXPECT_FALSE(turns[0]->ended);
  run->active = turns[1];
  EXPECT_TRUE(end_of("c2"));
  EXPECT_TRUE(turns[1]->ended);
}

TEST(NoticeTest, TheHoldBackIsBoundedButATurnsEndIsNeverDropped) {
  Logs logs;
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  auto obs = run->Observations();
  Json req = Start(*run, *peer, obs);
  // The turn is not named yet, so its notices wait.
  for (int i = 0; i <= 128; ++i) {
    Notify(*run, "item/agentMessage/delta",
           R"({"threadId":"thr-main","turnId":"c1","itemId":"i1","delta":"secret-)" +
               std::to_string(i) + R"("})");
  }
  {
    std::lock_guard lock(run->mu);
    ASSERT_EQ(run->buffered.size(), 128u);
    EXPECT_EQ(run->buffered.back().event.Delta, "secret-127");  // the 129th was dropped
  }
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("WARN"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("item/agentMessage/delta"), std::string::npos);

  // The end takes the oldest one's place.
  Notify(*run, "turn/completed", kCompleted);
  {
    std::lock_guard lock(run->mu);
    ASSERT_EQ(run->buffered.size(), 128u);
    // secret-0 was the oldest notice that is not an end, so it gave way; the count stays at 128.
    EXPECT_EQ(run->buffered.front().event.Delta, "secret-1");
    EXPECT_EQ(run->buffered.back().message.Method, "turn/completed");
  }
  EXPECT_EQ(logs.lines().size(), 2u);
  for (const std::string& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  // And the turn ends once the reply names it.
  Reply(*run, req, R"({"turn":{"id":"c1"}})");
  std::vector<Observation> got = testing::Until(obs, KindReady);
  // The replayed deltas may report messages first, so the end is looked up from the back:
  // KindReady is last and the turn's end just before it.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].Kind, KindTurnEnded);
  EXPECT_EQ(got[got.size() - 2].NativeTurn, "c1");
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->buffered.empty());
}

TEST(NoticeTest, TheHoldBackBoundsTheBytesItKeeps) {
  Logs logs;
  auto peer = std::make_shared<Peer>();
  auto run = Quiet(peer);
  // One such delta is 614400 bytes and fits under the limit of 1048576; two make 1228800, so the
  // second is dropped.
  const std::string big(600 * 1024, 'x');
  for (int i = 0; i < 2; ++i) {
    Notify(*run, "item/agentMessage/delta",
           R"({"threadId":"thr-other","turnId":"c1","itemId":"i","delta":")" + big + R"("})");
  }
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"item/agentMessage/delta"}));
  EXPECT_EQ(logs.lines().size(), 1u);
  // The padding counts because the size is taken from the whole params. 614400 + 512000 = 1126400
  // is over the limit, so the held delta gives way to the end.
  Notify(*run, "turn/completed",
         R"({"threadId":"thr-other","turn":{"id":"c1","status":"completed"},"pad":")" +
             std::string(500 * 1024, 'y') + R"("})");
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/completed"}));
  EXPECT_EQ(logs.lines().size(), 2u);
  // Another end makes room by what is not an end, though an end is older.
  Notify(*run, "item/agentMessage/delta",
         R"({"threadId":"thr-other","turnId":"c2","itemId":"i","delta":")" +
             std::string(300 * 1024, 'z') + R"("})");
  // Held are an end of 512000 bytes and a delta of 307200, and this end adds 409600: 1228800 in
  // all. Removing the delta leaves 921600, which fits, so the older end stays.
  Notify(*run, "turn/completed",
         R"({"threadId":"thr-two","turn":{"id":"c3","status":"completed"},"pad":")" +
             std::string(400 * 1024, 'y') + R"("})");
  EXPECT_EQ(HeldMethods(*run), (std::vector<std::string>{"turn/completed", "turn/completed"}));
  EXPECT_EQ(logs.lines().size(), 3u);
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->buffered.back().event.ThreadID, "thr-two");
}

// trustedConfigWarning recognises this kind of warning by the phrase "until the project is
// trusted", which the two joined literals form. The closing line feed lets the numbered list start
// on its own line, as the pattern requires.
constexpr std::string_view kUntrusted =
    "Project-local config, hooks, and exec policies are disabled in the following folders until "
    "the project is trusted, but skills still load.\n";

TEST(NoticeTest, TrustedConfigWarningsConcernOnlyTheRunsOwnFolder) {
  const std::string advice =
      "To load project-local config, hooks, and exec policies, add /work/proj as a trusted "
      "project in /root/.codex/config.toml.";
  struct Case {
    std::string summary;
    std::string path;
    bool trusted;
  };
  const std::string u(kUntrusted);
  // With the phrase present, at least one folder must be named, and each must be /work/proj or its
  // .codex folder. Without it, the path alone decides and must be the working directory itself, so
  // a file below it does not match.
  const Case cases[] = {
      // As the program words it: the advice indented under the folder, a line feed at the end.
      {u + "    1. /work/proj/.codex\n       " + advice + "\n", "", true},
      {u + "  1. /work/proj/.codex\n  2. /work/proj\n" + advice, "", true},
      {u + "  1. /work/proj/./.codex/\n", "", true},
      {u + "  1. /work/proj/.codex\n  2. /work/other/.codex\n" + advice, "", false},
      {u + advice, "/work/proj/", true},
      {u + "  1. /work/proj/sub/.codex\n", "", false},
      {u, "", false},  // no folder named
      {u + "  1. /work/proj\n", "/elsewhere/config.toml", false},
      {"Unknown key in config.toml", "/work/proj", true},
      {"Unknown key in config.toml", "/work/proj/.codex/config.toml", false},
      {"Unknown key in config.toml", "", false},
  };
  for (const Case& c : cases) {
    // The working directory is passed with a trailing slash to check that both sides are
    // normalised before they are compared.
    EXPECT_EQ(trustedConfigWarning(c.summary, c.path, "/work/proj/"), c.trusted)
        << c.summary << " | " << c.path;
  }
}

TEST(NoticeTest, AConfigWarningIsShownUnlessATrustedRunAlreadyTrustsItsFolder) {
  const std::string summary = std::string(kUntrusted) + "  1. /work/proj/.codex";
  // The summary contains a line feed, so the params are built by the JSON library, which escapes
  // it; a plain spliced string would not be valid JSON.
  const std::string params = Json{{"summary", summary}, {"path", "/work/proj"}}.dump();
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    auto peer = std::make_shared<Peer>();
    RunSpec spec;
    spec.WorkingDir = "/work/proj";
    spec.Trusted = trusted;
    auto run = Quiet(peer, spec);
    auto obs = run->Observations();
    Notify(*run, "configWarning", params);
    Notify(*run, "configWarning", R"({"summary":"","path":"/x"})");  // no summary: ignored
    if (!trusted) {
      Observation o = testing::Next(obs);
      EXPECT_EQ(o.Kind, KindWarning);
      EXPECT_EQ(o.Text, summary);
      EXPECT_EQ(o.Path, "/work/proj");
      // A configuration warning belongs to no turn; notice leaves the turn id unset.
      EXPECT_EQ(o.TurnID, "");
    }
    EXPECT_TRUE(SoFar(*run, obs).empty());
    std::lock_guard lock(run->mu);
    // The stored warning joins summary and path into one text, while the observation above keeps
    // them in separate fields.
    EXPECT_EQ(run->warnings, trusted ? std::vector<std::string>{}
                                     : std::vector<std::string>{summary + ": /work/proj"});
  }
}

}  // namespace
}  // namespace quav::session::harness::codex
