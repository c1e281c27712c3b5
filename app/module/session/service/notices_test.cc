/*
 * Checks the desktop notice loop, the reading of its settings, and the steps that carry out
 * session operations, with fakes for the clock, the desktop and the service's actions. The notice
 * tests change the store, raise a status change and then wait for the loop to finish a pass, so
 * what was told can be read without guessing at timing. A hook the loop calls near the end of each
 * pass fires a signal, and a test must take that signal before it causes the pass. Delays run on
 * the fake clock, so a due notice needs an explicit advance. The operation tests need no loop:
 * they call the service's steps directly and compare the results with the recorded calls and state
 * moves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>

#include "app/internal/contract/contract.h"
#include "app/module/session/dal/approval.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/status_testing.h"
#include "app/port/testing/desktop.h"
#include "app/port/testing/project.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {
namespace {

using model::Readiness;
using model::RuntimeState;

// The time at that local hour, minute and second of the day `day` days after the clock's date.
base::Time LocalAt(base::TimeSource& clock, int hour, int min, int sec, int day = 0) {
  // Goes through the machine's local zone, as NotifyOptions::quiet does, so the expected hours
  // hold in whatever zone the tests run.
  const time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now()));
  struct tm t {};
  localtime_r(&now, &t);
  // May run past the end of the month; mktime carries the excess into the next one.
  t.tm_mday += day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // Lets mktime work out whether daylight saving time holds at that moment, instead of keeping the
  // flag of the clock's present time.
  t.tm_isdst = -1;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(mktime(&t)));
}

TEST(QuietHours, AcrossMidnightAndWithin) {
  base::FakeTime clock(base::FromUnixMilli(1'800'000'000'000));
  NotifyOptions night{.HasQuiet = true};
  night.QuietFrom = 22 * base::kHour;
  night.QuietTo = 7 * base::kHour;
  NotifyOptions day{.HasQuiet = true};
  day.QuietFrom = 9 * base::kHour;
  day.QuietTo = 17 * base::kHour;
  NotifyOptions equal{.HasQuiet = true};
  // With equal ends the span is empty: at 9:00 the test is 9 <= 9 and 9 < 9, which fails, so it
  // doesn't mean the whole day.
  equal.QuietFrom = equal.QuietTo = 9 * base::kHour;
  struct Case {
    const NotifyOptions* o;
    int h, m, s;
    bool quiet;
  };
  // The start belongs to the span and the end doesn't. At night the end is the smaller number, so
  // either side is enough: 23:00 is past 22:00 and 06:59:59 is before 07:00, while 12:00 is
  // neither.
  for (const Case& c : std::vector<Case>{
           {&night, 21, 59, 59, false},
           {&night, 22, 0, 0, true},
           {&night, 23, 0, 0, true},
           {&night, 0, 0, 0, true},
           {&night, 6, 59, 59, true},
           {&night, 7, 0, 0, false},
           {&night, 12, 0, 0, false},
           {&day, 9, 0, 0, true},
           {&day, 16, 59, 59, true},
           {&day, 17, 0, 0, false},
           {&day, 8, 59, 59, false},
           {&equal, 9, 0, 0, false},
       }) {
    EXPECT_EQ(c.o->quiet(LocalAt(clock, c.h, c.m, c.s)), c.quiet)
        << c.h << ":" << c.m << ":" << c.s << " in " << (c.o == &night ? "night" : "day");
  }
  // Without a span set, no hour is quiet, whatever the default ends are.
  EXPECT_FALSE(NotifyOptions{}.quiet(LocalAt(clock, 23, 0, 0)));
}

// Runs the notice loop on its own task and lets a test step through it pass by pass.
class NoticeTest : public StatusFixture {
 protected:
  // The notices are told at once unless a test sets a delay.
  NoticeTest() { settings_.Set("notify_delay", base::Duration(0)); }
  void NewService(const std::function<void(Options&)>& tweak = {}) {
    StatusFixture::NewService([&](Options& o) {
      o.Settings = &settings_;
      // Runs after the settings are put in, so a test's tweak has the last word.
      if (tweak) tweak(o);
    });
  }
  // The signal of the notice task's next pass; take it before what should cause the pass.
  std::shared_ptr<base::Signal> NextPass() {
    // The loop's hook swaps pass_ on another thread, so even copying the pointer needs the lock.
    std::lock_guard lock(pass_mu_);
    return pass_;
  }
  void StartNotifying() {
    // Set before the loop starts, or the first pass could go by unseen. Each pass puts in a new
    // signal and fires the old one, so whoever took the old one wakes and a later taker waits for
    // the following pass.
    ReportsPeer::OnNoticePass(*svc_, [this] {
      std::lock_guard lock(pass_mu_);
      std::exchange(pass_, std::make_shared<base::Signal>())->Notify();
    });
    std::shared_ptr<base::Signal> first = NextPass();
    svc_->reports().StartNotifying(&desktop_);
    // The first pass marks what already waits as told, without announcing it. Only once it is over
    // does a new session count as news.
    ASSERT_TRUE(first->Wait(Limit()));
  }
  // Bounds each wait, so a pass that never comes fails the test instead of hanging it.
  static base::Context Limit() { return base::Context().WithTimeout(10 * base::kSecond); }
  // A session that starts waiting on a question now.
  std::string Waits(int n, const std::string& title, const std::string& question) {
    // This writes to the store but doesn't stir the loop; the notice is found once Announce
    // reports the session as moved.
    const std::string id = ID("se_", n);
    AddSession(id, title);
    AddRequest(id, AddRuntime(id, RuntimeState::kReady, Readiness::kWaiting), question);
    return id;
  }
  void Announce(const std::string& id) {
    // Taken before the change is raised: the loop may finish its pass before the next statement
    // runs, and a signal taken then would wait for a pass that isn't coming.
    std::shared_ptr<base::Signal> pass = NextPass();
    svc_->statuses().notifyStatus(id);
    ASSERT_TRUE(pass->Wait(Limit()));
  }
  // Moves the fake clock past the task's due time and waits for the pass it brings. Two wait
  // on the clock: the store's sweeper and the notice task.
  void PassDue(base::Duration d) {
    std::shared_ptr<base::Signal> pass = NextPass();
    // The loop works out its timeout from the current time and then sleeps. An advance in between
    // could start that timeout from the later time, and the wait below would see no pass.
    clock_.AwaitSleepers(2);
    clock_.Advance(d);
    ASSERT_TRUE(pass->Wait(Limit()));
  }

  port::testing::FakeNoticeTeller desktop_;
  std::mutex pass_mu_;  // guards pass_
  std::shared_ptr<base::Signal> pass_ = std::make_shared<base::Signal>();
};

TEST_F(NoticeTest, QuietHoursDropWhatComesDueAndTellWhatComesDueAfter) {
  // An hour into the quiet span, well before midnight, so the first notice falls due at night.
  clock_.Set(LocalAt(clock_, 23, 0, 0));
  NewService();
  settings_.Set("notify_delay", 10 * base::kSecond);
  settings_.Set("notify_quiet", std::string("22:00-07:00"));
  StartNotifying();

  const std::string at_night = Waits(1, "Night", "may I?");
  Announce(at_night);
  // The extra 5 ms match the slack the loop adds to its timeout; an advance of just 10 seconds
  // would leave it asleep.
  PassDue(10 * base::kSecond + 5 * base::kMillisecond);  // 23:00:10, quiet: dropped

  // The next morning, five seconds before the quiet hours end: the session begins to wait in quiet
  // time but its notice falls due after it. What counts is the due time, not when the waiting
  // began.
  clock_.Set(LocalAt(clock_, 6, 59, 55, 1));
  std::string question;
  // Double spaces and line breaks test the folding of white space. Folded, the thirty lines come
  // to 229 characters, enough to need cutting.
  for (int i = 0; i < 30; ++i) question += "line  " + std::to_string(i) + "\n";
  const std::string at_dawn = Waits(2, "", question);
  Announce(at_dawn);
  PassDue(10 * base::kSecond + 5 * base::kMillisecond);  // due at 07:00:05

  std::lock_guard lock(desktop_.mu);
  ASSERT_EQ(desktop_.told.size(), 1u) << "the one that waited through the night is never told";
  const port::Notice& n = desktop_.told[0];
  // The title was left empty above, so the name falls back to the harness.
  EXPECT_EQ(n.Title, "echo needs you") << "a session without a title goes by its harness";
  EXPECT_EQ(n.Session, at_dawn);
  // 179 characters of the question and the ellipsis. They are counted as characters, since the
  // ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(base::RuneCount(n.Body), 180u);
  EXPECT_TRUE(n.Body.ends_with("…"));
  EXPECT_TRUE(n.Body.starts_with("line 0 line 1 line 2")) << n.Body;
  EXPECT_EQ(desktop_.plain, 0);
}

// A delay that follows a setting is read as each notice falls due: one changed while the host
// runs holds for what waits from then on, and what waited before keeps its time.
TEST_F(NoticeTest, ALiveDelayHoldsForWhatWaitsAfterItChanged) {
  NewService();
  std::atomic<int> seconds{600};
  // A function rather than a value: each read of the setting calls it, so a change to the number
  // shows at the next read.
  settings_.Set("notify_delay",
                [&] { return settings::SettingValue(seconds.load() * base::kSecond); });
  StartNotifying();
  const std::string before = Waits(1, "Before", "first?");
  Announce(before);
  // The first notice already has its due time, 600 seconds on. The second is given 10 seconds, so
  // it is told first although it began to wait later.
  seconds = 10;
  const std::string after = Waits(2, "After", "second?");
  Announce(after);
  PassDue(10 * base::kSecond + 5 * base::kMillisecond);
  {
    std::lock_guard lock(desktop_.mu);
    ASSERT_EQ(desktop_.told.size(), 1u);
    EXPECT_EQ(desktop_.told[0].Session, after);
  }
  // The clock now stands 610 seconds past the start, beyond the first notice's 600.
  PassDue(10 * base::kMinute);
  std::lock_guard lock(desktop_.mu);
  ASSERT_EQ(desktop_.told.size(), 2u);
  EXPECT_EQ(desktop_.told[1].Session, before);
}

// session.notify and session.notify_quiet are read at each pass: what falls due while notices are
// off, or in quiet hours set meanwhile, is dropped; finished turns asked for anew are told from
// then on, what already waited then being read again and not announced.
TEST_F(NoticeTest, TheSettingsAreReadAtEachPass) {
  // Noon lies inside the span set further down, so the same moment is quiet or not by the setting
  // alone.
  clock_.Set(LocalAt(clock_, 12, 0, 0));
  NewService();
  StartNotifying();
  // Copies the session IDs out under the lock, as the loop's thread appends to the list.
  auto told = [&] {
    std::lock_guard lock(desktop_.mu);
    std::vector<std::string> out;
    for (const port::Notice& n : desktop_.told) out.push_back(n.Session);
    return out;
  };
  settings_.Set("notify", std::string("off"));
  // With no delay a notice falls due in the very pass that finds it, so once Announce returns it
  // has been told or dropped.
  Announce(Waits(1, "Off", "told?"));
  EXPECT_TRUE(told().empty());

  settings_.Set("notify", std::string("needs_you"));
  const std::string on = Waits(2, "On", "told?");
  Announce(on);
  // The first session still waits but stays silent: its notice was passed over while notices were
  // off, and being turned on again doesn't bring it back.
  EXPECT_EQ(told(), std::vector<std::string>{on});

  settings_.Set("notify_quiet", std::string("11:00-13:00"));
  Announce(Waits(3, "Quiet", "told?"));
  EXPECT_EQ(told(), std::vector<std::string>{on});
  settings_.Set("notify_quiet", std::string(""));

  // An ended turn with an agent's reply that nobody has marked as seen, which is what a finished
  // turn's notice needs.
  auto finished = [&](int n, const std::string& title) {
    const std::string id = ID("se_", n);
    AddSession(id, title);
    AddMessage(id, "", model::Author::kAgent, "done", AddTurn(id, "", model::TurnState::kEnded));
    return id;
  };
  const std::string before = finished(4, "Before");
  Announce(before);
  EXPECT_EQ(told(), std::vector<std::string>{on}) << "finished turns are not asked for yet";
  settings_.Set("notify", std::string("needs_you_and_turns"));
  // The loop sees that finished turns are now asked for and reads everything anew, as at the
  // start. It takes this reply for old news, so only a turn that moves in a later pass is told.
  Announce(before);
  EXPECT_EQ(told(), std::vector<std::string>{on}) << "it waited when they were asked for";
  const std::string after = finished(5, "After");
  Announce(after);
  EXPECT_EQ(told(), (std::vector<std::string>{on, after}));
}

TEST(NotifyOf, TheSettingsWords) {
  struct Case {
    std::string notify, quiet;
    bool off, turns, has_quiet;
  };
  // The last row lacks the leading zero in "7:00". The span isn't accepted, so there are no quiet
  // hours, and the other options are read as usual.
  const Case cases[] = {
      {"off", "", true, false, false},
      {"needs_you", "22:00-07:00", false, false, true},
      {"needs_you_and_turns", "", false, true, false},
      {"needs_you", "7:00-08:00", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify + " " + c.quiet);
    NotifyOptions o = NotifyOf(c.notify, c.quiet);
    EXPECT_EQ(o.Off, c.off);
    EXPECT_EQ(o.Turns, c.turns);
    EXPECT_EQ(o.HasQuiet, c.has_quiet);
    // One row alone has a valid span, so its hours can be written out here.
    if (c.has_quiet) {
      EXPECT_EQ(o.QuietFrom, 22 * base::kHour);
      EXPECT_EQ(o.QuietTo, 7 * base::kHour);
    }
  }
}

TEST_F(NoticeTest, AnsweredWithinTheDelayNeverReachesTheDesktop) {
  NewService();
  settings_.Set("notify_delay", 10 * base::kSecond);
  StartNotifying();
  const std::string id = Waits(1, "Quick", "which one?");
  Announce(id);
  // Answered: the session no longer waits.
  st_->Commit([&](store::Tx& tx) {
    // Both rows change, as a session that still needs the person with no open request gets a
    // notice of its own, under a key starting with "n:".
    tx.Exec("UPDATE session_request SET state = 2 WHERE session_id = ?", id);
    tx.Exec("UPDATE session_runtime SET readiness = 1 WHERE session_id = ?", id);
  });
  Announce(id);
  // No PassDue here: the notice was dropped in the pass before, so nothing is due and the clock
  // would bring no pass.
  clock_.Advance(20 * base::kSecond);
  // Forces a pass beyond the old due time. Without it the list could be empty merely because the
  // loop had not looked again.
  Announce(id);
  std::lock_guard lock(desktop_.mu);
  EXPECT_TRUE(desktop_.told.empty());
}

// A pass costs what moved: it reads the sessions whose status moved since the pass before, and
// drops the notices of one that no longer waits.
TEST_F(NoticeTest, APassReadsTheSessionsWhoseStatusMovedAlone) {
  NewService();
  StartNotifying();
  // Waits in the store but isn't announced, so the loop has no reason to read it until later.
  const std::string quiet = Waits(1, "Quiet", "unannounced?");
  const std::string loud = Waits(2, "Loud", "announced?");
  Announce(loud);
  auto told = [&] {
    std::lock_guard lock(desktop_.mu);
    std::vector<std::string> out;
    for (const port::Notice& n : desktop_.told) out.push_back(n.Session);
    return out;
  };
  EXPECT_EQ(told(), std::vector<std::string>{loud}) << "a session that did not move is not read";
  Announce(quiet);
  EXPECT_EQ(told(), (std::vector<std::string>{loud, quiet}));

  // Archived while its notice waits out the delay: the notice goes with it.
  NewService();
  {
    std::lock_guard lock(desktop_.mu);
    desktop_.told.clear();
  }
  settings_.Set("notify_delay", 10 * base::kSecond);
  // The new service's first pass finds the two earlier sessions still waiting and passes over
  // them, which is why the list can be expected to stay empty.
  StartNotifying();
  const std::string left = Waits(3, "Left", "still there?");
  Announce(left);
  st_->Commit(
      [&](store::Tx& tx) { tx.Exec("UPDATE session_session SET state = 3 WHERE id = ?", left); });
  // The archived session is reported as moved but no longer yields a notice, so the loop drops the
  // pending one together with its due time.
  Announce(left);
  clock_.Advance(20 * base::kSecond);
  Announce(left);
  EXPECT_TRUE(told().empty());
}

// What waits as the notices start is not told later, whichever way it waits: a question of a live
// run, an approval held for a run that ended, a finished turn not read. Finding them reads only the
// sessions that may wait, not every session the device keeps.
TEST_F(NoticeTest, WhatWaitsAsTheyStartIsNeverToldAndOnlyWhatMayWaitIsRead) {
  std::atomic<int> summaries = 0;
  NewService([&](Options& o) {
    // Used as a counter: the service asks it about a session when it builds that session's
    // summary, so the count shows how many were read.
    o.SessionTools = [&](const model::Session&) {
      ++summaries;
      return false;
    };
  });
  const std::string asks = Waits(1, "Asks", "go on?");
  const std::string held = ID("se_", 2);
  AddSession(held, "Held");
  // The runtime has exited, so the request alone doesn't keep the session waiting; the approval
  // stored below does.
  const std::string request = AddRequest(held, AddRuntime(held, RuntimeState::kExited), "may I?");
  st_->Commit([&](store::Tx& tx) {
    model::Approval a;
    a.RequestID = request;
    a.SessionID = held;
    a.Tool = "t";
    a.Method = "POST";
    a.Path = "/x";
    a.Version = "1";
    // Still an hour ahead on the fake clock, so the approval hasn't lapsed when the loop starts.
    a.ExpiresAt = clock_.Now() + base::kHour;
    dal::InsertApproval(tx, a);
  });
  const std::string unread = ID("se_", 3);
  AddSession(unread, "Unread");
  AddMessage(unread, "", model::Author::kAgent, "done",
             AddTurn(unread, "", model::TurnState::kEnded));
  constexpr int kIdle = 30;
  for (int i = 0; i < kIdle; ++i) {
    const std::string id = ID("se_", 10 + i);
    AddSession(id, "Idle");
    AddMessage(id, "", model::Author::kAgent, "seen", AddTurn(id, "", model::TurnState::kEnded));
    // The one difference from the unread session above: the reply has been seen, so nothing waits
    // here.
    st_->Commit([&](store::Tx& tx) { dal::MarkSeen(tx, id); });
  }
  // Leaves out any summaries built during the set-up, so the count covers the first pass alone.
  summaries = 0;
  // Set before the start; otherwise the first pass wouldn't consider the unread turn, and the
  // count would be lower.
  settings_.Set("notify", std::string("needs_you_and_turns"));
  StartNotifying();
  EXPECT_EQ(summaries.load(), 3) << "each of the three that wait is read once, no idle one";
  // There is no delay in this test, so a notice the first pass had left open would be told in one
  // of these passes.
  for (const std::string& id : {asks, held, unread}) Announce(id);
  svc_.reset();  // no summary after `summaries` goes
  std::lock_guard lock(desktop_.mu);
  EXPECT_TRUE(desktop_.told.empty()) << desktop_.told.front().Title;
}

TEST_F(NoticeTest, FinishedTurnsAreToldWhenAskedForAndPlainNotifiersGetTitleAndBody) {
  port::testing::FakeNotifier plain;
  NewService();
  const std::string before = ID("se_", 1);
  AddSession(before, "Before");
  AddMessage(before, "", model::Author::kAgent, "old news",
             AddTurn(before, "", model::TurnState::kEnded));
  // The same hook as in StartNotifying, which can't be used here because it hands the loop the
  // fixture's own desktop.
  ReportsPeer::OnNoticePass(*svc_, [this] {
    std::lock_guard lock(pass_mu_);
    std::exchange(pass_, std::make_shared<base::Signal>())->Notify();
  });
  std::shared_ptr<base::Signal> first = NextPass();
  // In force before the first pass, so the old reply is read then and passed over rather than met
  // later as new.
  settings_.Set("notify", std::string("needs_you_and_turns"));
  svc_->reports().StartNotifying(&plain);
  ASSERT_TRUE(first->Wait(Limit()));

  const std::string after = ID("se_", 2);
  AddSession(after, "After");
  AddMessage(after, "", model::Author::kAgent, "all  done\n now",
             AddTurn(after, "", model::TurnState::kEnded));
  Announce(after);
  std::lock_guard lock(plain.mu);
  // A plain notifier gets just a title and a body, with the reply's double space and line break
  // folded into single spaces.
  EXPECT_EQ(plain.said,
            (std::vector<std::pair<std::string, std::string>>{{"After finished", "all done now"}}))
      << "what was unread as the host started is not announced";
}

// ---- session ops ----

class FakeActions : public OpActions {
 public:
  // Each action as one line, its name first and then its arguments, in the order called.
  std::vector<std::string> calls;
  std::map<std::string, std::exception_ptr> fails;  // by action name
  std::set<std::string> sessions;
  std::map<std::string, api::SessionState> states;
  // What OpSettings answers: whether the new settings need a restart to take hold.
  bool restart = false;
  Rest rest;
  // What CreateStep answers: the failure text, empty when there is none, and whether the step is
  // finished. An unfinished one is to be tried again.
  std::pair<std::string, bool> create{"", true};

  std::shared_ptr<api::Session> SessionOf(const std::string& id) override {
    // An unknown ID gives null, which the service takes as a session gone from its device.
    if (!sessions.contains(id)) return nullptr;
    auto s = std::make_shared<api::Session>();
    s->ID = id;
    s->State = states.contains(id) ? states[id] : api::SessionState::ACTIVE;
    return s;
  }
  void OpRename(const std::string& c, const std::string& id, const std::string& t) override {
    act("rename " + c + " " + id + " " + t);
  }
  void OpMove(const std::string& c, const std::string& id, bool archive) override {
    act(std::string(archive ? "archive " : "unarchive ") + c + " " + id);
  }
  void OpShutdown(const std::string& c, const std::string& id) override {
    act("shutdown " + c + " " + id);
  }
  void OpResume(const std::string& id) override { act("resume " + id); }
  void OpRestart(const std::string& c, const std::string& id) override {
    act("restart " + c + " " + id);
  }
  bool OpSettings(const std::string& c, const std::string& id, const std::optional<std::string>& m,
                  const std::optional<std::string>&) override {
    act("settings " + c + " " + id + " " + m.value_or(""));
    return restart;
  }
  Rest AtRest(const std::string&) override { return rest; }
  std::pair<std::string, bool> CreateStep(const api::SessionOp& op) override {
    act("create " + op.SessionID);
    // Only a create that finished without a failure makes the session exist, so later lookups find
    // it just as they would a real one.
    if (create.first.empty() && create.second) sessions.insert(op.SessionID);
    return create;
  }
  // The message, stop, answer and continue steps are not these tests'.
  Turn InputTurn(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool InTurn(const std::string&) override { return false; }
  bool OpJoinable(const std::string&) override { return false; }
  std::string OpHostCommand(const std::string&, const std::string&) override { return ""; }
  TurnInput OpInput(const std::string&, const std::string&, const Message&) override { return {}; }
  TurnInput OpJoin(const std::string&, const std::string&, const Message&) override { return {}; }
  bool OpInterrupt(const std::string&, const std::string&) override { return false; }
  void OpRespond(const std::string&, const std::string&, const Answer&) override {}
  void OpContinue(const std::string&, const std::string&) override {}

 private:
  void act(const std::string& call) {
    // Recorded before it may throw, so a test can see that a failing action was tried.
    calls.push_back(call);
    // The text up to the first space, such as "archive", is the key in fails.
    const std::string name = call.substr(0, call.find(' '));
    if (fails.contains(name)) std::rethrow_exception(fails[name]);
  }
};

// A running operation asked for by the owner, with a title and a model filled in for the kinds
// that read them; tests change the fields they are about.
api::SessionOp Op(api::SessionOpKind kind, const std::string& session = "se_1") {
  api::SessionOp op;
  op.ID = "op1";
  op.SessionID = session;
  op.Kind = kind;
  op.State = api::SessionOpState::RUNNING;
  op.Requester = op.Owner = "me";
  op.Title = "New name";
  op.Model = "m2";
  return op;
}

class OpsTest : public StatusFixture {
 protected:
  void SetUp() override {
    StatusFixture::SetUp();
    NewService([&](Options& o) { o.LocalOps = &local_; });
    // The fake actions belong to one service, so they are put in after it is made.
    ReportsPeer::SetActions(*svc_, &acts_);
    // Only se_1 exists at first; an operation on another ID meets a missing session.
    acts_.sessions = {"se_1"};
  }
  FakeActions acts_;
  port::testing::FakeLocalOps local_;
};

TEST_F(OpsTest, OwnersOpsAnswerAResultText) {
  using K = api::SessionOpKind;
  struct Case {
    std::string name;
    api::SessionOp op;
    std::function<void()> setup;
    std::string result;
    std::string call;
  };
  std::vector<Case> cases = {
      {"rename", Op(K::RENAME), [] {}, "", "rename op-op1-running se_1 New name"},
      {"gone", Op(K::SHUTDOWN, "se_9"), [] {}, "the session is gone from its device", ""},
      {"shutdown", Op(K::SHUTDOWN), [] {}, "", "shutdown op-op1-running se_1"},
      {"start", Op(K::START), [] {}, "", "resume se_1"},
      {"restart", Op(K::RESTART), [] {}, "", "restart op-op1-running se_1"},
      {"archive of an archived session", Op(K::ARCHIVE),
       [&] {
         acts_.states["se_1"] = api::SessionState::ARCHIVED;
         acts_.fails["archive"] =
             std::make_exception_ptr(fail::SessionStateForbids("archived", "archived"));
       },
       "", "archive op-op1-running se_1"},
      {"unarchive of an archived session that fails", Op(K::UNARCHIVE),
       [&] {
         acts_.states["se_1"] = api::SessionState::ARCHIVED;
         // Here the state isn't the one asked for, so the failure is passed on as the result, with
         // the error's own text at the end.
         acts_.fails["unarchive"] = std::make_exception_ptr(fail::SessionNoSessionDevice("se_1"));
       },
       "the session could not be unarchived: no session se_1 on this device",
       "unarchive op-op1-running se_1"},
  };
  for (const Case& c : cases) {
    // The fakes are shared by all rows, so calls, failures and states are cleared before each
    // row's own set-up.
    acts_.calls.clear();
    acts_.fails.clear();
    acts_.states.clear();
    c.setup();
    EXPECT_EQ(ReportsPeer::OwnersFor(*svc_, c.op), c.result) << c.name;
    EXPECT_EQ(acts_.calls.empty() ? "" : acts_.calls[0], c.call) << c.name;
  }
}

TEST_F(OpsTest, SettingsWaitForThePromptBeforeTheirRestart) {
  api::SessionOp op = Op(api::SessionOpKind::SETTINGS);
  // A requester who isn't the owner gets a final answer: true means the operation is over and
  // won't be tried again.
  op.Requester = "someone else";
  EXPECT_EQ(ReportsPeer::SettingsFor(*svc_, op),
            (std::pair<std::string, bool>{"only the session's owner changes its model and effort",
                                          true}));
  op.Requester = op.Owner;
  // From here on the settings need a restart, and the run's state decides whether it happens now,
  // later or not at all.
  acts_.restart = true;
  acts_.rest = {.atPrompt = false};
  EXPECT_EQ(ReportsPeer::SettingsFor(*svc_, op), (std::pair<std::string, bool>{"", false}))
      << "working: tried again later";
  acts_.rest = {.atPrompt = true, .background = true};
  acts_.calls.clear();
  EXPECT_EQ(ReportsPeer::SettingsFor(*svc_, op), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(acts_.calls, std::vector<std::string>{"settings op-op1-running se_1 m2"})
      << "background work keeps the run";
  acts_.rest = {.atPrompt = true, .background = false};
  acts_.calls.clear();
  EXPECT_EQ(ReportsPeer::SettingsFor(*svc_, op), (std::pair<std::string, bool>{"", true}));
  // The restart goes under a command ID of its own, ending in "-restart", so it isn't mistaken for
  // the settings command ending in "-running".
  EXPECT_EQ(acts_.calls.back(), "restart op-op1-restart se_1");
  // The settings go through but the restart fails, and the result says which of the two it was.
  acts_.fails["restart"] = std::make_exception_ptr(fail::SessionHostLeavingStartSessionAgain());
  EXPECT_EQ(ReportsPeer::SettingsFor(*svc_, op).first,
            "the session could not be restarted for its new model and effort: this host is "
            "leaving; start the session again once it is back");
}

TEST_F(OpsTest, LocalOpsExpireAreTakenAndEndOnce) {
  api::SessionOp expired = Op(api::SessionOpKind::CREATE, "se_2");
  expired.ID = "old";
  expired.State = api::SessionOpState::ACCEPTED;
  // One second in the past, so the operation is given up before anything is made.
  expired.ExpiresAt = hostcontract::Timestamp(clock_.Now() - base::kSecond);
  // Names a session that already exists: the operation succeeds without a create call.
  api::SessionOp existing = Op(api::SessionOpKind::CREATE, "se_1");
  existing.ID = "there";
  existing.State = api::SessionOpState::ACCEPTED;
  existing.ExpiresAt = hostcontract::Timestamp(clock_.Now() + base::kHour);
  // Already RUNNING, as Op makes it, so its only move is to SUCCEEDED, while the accepted one
  // above passes through RUNNING first.
  api::SessionOp fresh = Op(api::SessionOpKind::CREATE, "se_3");
  fresh.ID = "new";
  api::SessionOp failing = Op(api::SessionOpKind::CREATE, "se_4");
  failing.ID = "bad";
  for (const api::SessionOp& op : {expired, existing, fresh}) local_.Keep(op);
  ReportsPeer::ServeLocalOps(*svc_);
  EXPECT_EQ(local_.MovesWithReasons(), (std::vector<std::string>{
                                           "old EXPIRED not run by its time",
                                           "there RUNNING ",
                                           "there SUCCEEDED ",
                                           "new SUCCEEDED ",
                                       }));
  EXPECT_EQ(acts_.calls, std::vector<std::string>{"create se_3"}) << "nothing made twice";

  // The later checks then see only the moves made after this point.
  local_.ForgetMoves();
  acts_.create = {"", false};
  local_.Keep(failing);
  ReportsPeer::ServeLocalOps(*svc_);
  EXPECT_TRUE(local_.MovesWithReasons().empty()) << "an unfinished create stays RUNNING";
  acts_.create = {"the session could not be created: no room", true};
  // The operation isn't kept a second time: still RUNNING, it is picked up again by itself, and
  // now it ends.
  ReportsPeer::ServeLocalOps(*svc_);
  EXPECT_EQ(local_.MovesWithReasons(),
            std::vector<std::string>{"bad FAILED the session could not be created: no room"});
  // A create that failed has its session dropped, listed by session ID rather than by operation
  // ID.
  EXPECT_EQ(local_.Dropped(), std::vector<std::string>{"se_4"});
}

}  // namespace
}  // namespace quav::session::service
