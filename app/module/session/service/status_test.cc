/*
 * Checks how a session's status follows from its rows, how changes are numbered and answered to
 * long polls, who is listed as waiting on the person, and how delivery judges the messages of a
 * task. The tests write rows through the fixture's helpers, call the service and compare the
 * answers. Time comes from clock_, which moves only when a test advances it, so polls of up to 30
 * seconds cost no real waiting. Tests with threads first wait until the polls are asleep on that
 * clock, and only then advance it, announce a change or stop the service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/references_testing.h"
#include "app/module/session/service/status_testing.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"

namespace quav::session::service {
namespace {

using model::Readiness;
using model::RuntimeState;
using model::TurnState;
using S = api::SessionStatus;

// An error of another type comes back as marked text instead of a null dereference, so a failed
// comparison prints what was really thrown.
std::string KeyOf(const std::exception_ptr& e) {
  const auto* f = base::As<fail::Error>(e);
  return f ? f->Key() : "<untyped: " + base::TextOf(e) + ">";
}

class StatusTest : public StatusFixture {
 protected:
  api::WaitSessionsResult Wait(std::optional<int64_t> after, std::optional<int32_t> wait_ms = {},
                               std::optional<std::string> holder = {}) {
    api::WaitSessionsRequest r;
    r.After = after;
    r.WaitMs = wait_ms;
    r.Holder = std::move(holder);
    return svc_->statuses().WaitSessions(base::Context(), r);
  }
  // Asking after 0 returns the active sessions at once, so this is a snapshot of status and unread
  // by session id.
  std::map<std::string, std::pair<S, bool>> All() {
    std::map<std::string, std::pair<S, bool>> out;
    const api::WaitSessionsResult r = Wait(0);
    for (const auto& i : *r.Items) out[i->ID] = {i->Status, i->Unread};
    return out;
  }
};

// The cases share one service, each with a session of its own, so that Busy and statusNow can be
// checked over the whole table at the end.
TEST_F(StatusTest, DerivedFromTheRowsOfEachSession) {
  NewService();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> rows;
    S want;
    bool unread;
  };
  // An empty error ends the turn normally, any other text makes it a failed turn. Nothing marks
  // the session as seen, so the turn leaves it unread unless the status drops that mark.
  auto ended = [&](const std::string& id, const std::string& rt, const std::string& error = "") {
    AddTurn(id, rt, error.empty() ? TurnState::kEnded : TurnState::kFailed, error);
  };
  std::vector<Case> cases = {
      {"no runtime, no turn", [](const std::string&) {}, S::IDLE, false},
      {"no runtime, a turn ended unseen", [&](const std::string& id) { ended(id, ""); }, S::READY,
       true},
      {"at its prompt, its last turn failed",
       [&](const std::string& id) {
         ended(id, AddRuntime(id, RuntimeState::kReady, Readiness::kAtPrompt), "boom");
       },
       S::ERROR, false},
      {"at its prompt, its last turn interrupted",
       [&](const std::string& id) {
         // The turn is stored as kFailed like the "boom" case above, but the text "interrupted"
         // must not count as a failure, so the unread end shows as READY.
         ended(id, AddRuntime(id, RuntimeState::kReady, Readiness::kAtPrompt), "interrupted");
       },
       S::READY, true},
      {"ready without a readiness report and no live run",
       [&](const std::string& id) { AddRuntime(id, RuntimeState::kReady); }, S::IDLE, false},
      {"starting", [&](const std::string& id) { AddRuntime(id, RuntimeState::kStarting); },
       S::STARTING, false},
      {"an open request",
       [&](const std::string& id) {
         // The runtime is kBusy on purpose: without the request it would be WORKING, so NEEDS_YOU
         // proves that the request wins.
         AddRequest(id, AddRuntime(id, RuntimeState::kReady, Readiness::kBusy), "go on?");
       },
       S::NEEDS_YOU, false},
      {"waiting on the person",
       [&](const std::string& id) { AddRuntime(id, RuntimeState::kReady, Readiness::kWaiting); },
       S::NEEDS_YOU, false},
      {"busy",
       [&](const std::string& id) { AddRuntime(id, RuntimeState::kReady, Readiness::kBusy); },
       S::WORKING, false},
      {"ended by the start-up recovery",
       [&](const std::string& id) {
         // This text has to match the one statusAt compares with, letter for letter; a kFailed run
         // with another error would be ERROR.
         ended(id, AddRuntime(id, RuntimeState::kFailed, Readiness::kUnknown, [](auto& r) {
                 r.Error = "the host restarted before the runtime reported an end";
               }));
       },
       S::READY, true},
      {"exited with code 1",
       [&](const std::string& id) {
         AddRuntime(id, RuntimeState::kExited, Readiness::kUnknown,
                    [](auto& r) { r.ExitCode = 1; });
       },
       S::ERROR, false},
      {"exited with code 0",
       [&](const std::string& id) {
         // No turn was added, so a normal exit gives IDLE rather than READY.
         AddRuntime(id, RuntimeState::kExited, Readiness::kUnknown,
                    [](auto& r) { r.ExitCode = 0; });
       },
       S::IDLE, false},
      {"stopped by the person after a failed turn",
       [&](const std::string& id) {
         ended(id,
               AddRuntime(id, RuntimeState::kExited, Readiness::kUnknown,
                          [](auto& r) {
                            // Both the exit code 1 and the failed turn would give ERROR by
                            // themselves. Stopped together with an intent other than linger hides
                            // them, and the unread turn makes it READY.
                            r.Stopped = true;
                            r.StopIntent = "shutdown";
                            r.ExitCode = 1;
                          }),
               "boom");
       },
       S::READY, true},
      {"stopped by linger after a failed turn",
       [&](const std::string& id) {
         ended(id,
               AddRuntime(id, RuntimeState::kExited, Readiness::kUnknown,
                          [](auto& r) {
                            // Differs from the case before in its intent and in having no exit
                            // code, so the ERROR here can only come from the failed turn.
                            r.Stopped = true;
                            r.StopIntent = "linger";
                          }),
               "boom");
       },
       S::ERROR, false},
      {"a keep-alive start failed",
       [&](const std::string& id) {
         // An exited runtime without an exit code would be IDLE, so the ERROR can only come from
         // the failed keep-alive start.
         AddRuntime(id, RuntimeState::kExited);
         HoldersPeer::FailKeepAlive(*svc_, id);
       },
       S::ERROR, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The loops below rebuild the same id from the index, so case i always belongs to session i +
    // 1.
    const std::string id = ID("se_", static_cast<int>(i) + 1);
    AddSession(id);
    cases[i].rows(id);
  }
  std::map<std::string, std::pair<S, bool>> all = All();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = ID("se_", static_cast<int>(i) + 1);
    // Asserted first because operator[] would create a missing entry and compare its default
    // values.
    ASSERT_TRUE(all.contains(id)) << cases[i].name;
    EXPECT_EQ(all[id].first, cases[i].want) << cases[i].name;
    EXPECT_EQ(all[id].second, cases[i].unread) << cases[i].name;
  }
  // STARTING, WORKING and NEEDS_YOU count as busy, of the live runs only.
  EXPECT_EQ(svc_->statuses().Busy(), 4);
  // The work board's statuses, read for every session at once, are the same.
  std::map<std::string, S> board = svc_->statuses().statusNow();
  EXPECT_EQ(board.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(board[ID("se_", static_cast<int>(i) + 1)], cases[i].want) << cases[i].name;
  }
}

TEST_F(StatusTest, SeenMarkTurnsReadyIntoIdleAndAnnouncesOnlyAChange) {
  NewService();
  const std::string id = ID("se_", 1);
  AddSession(id);
  // The ended turn without a runtime makes the session READY and unread, which is what MarkSeen
  // has to clear.
  AddTurn(id, "", TurnState::kEnded);
  const int64_t before = svc_->statuses().StatusCount();
  api::MarkSessionSeenRequest r;
  r.ID = id;
  r.Opened = true;
  api::MarkSessionSeenResult seen = svc_->statuses().MarkSeen(r);
  ASSERT_TRUE(seen.Summary && seen.Summary->Session);
  EXPECT_EQ(seen.Summary->Status, S::IDLE);
  EXPECT_FALSE(seen.Summary->Unread);
  // Can be compared exactly, since the clock has not moved since the call.
  EXPECT_EQ(seen.Summary->Session->OpenedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_EQ(svc_->statuses().StatusCount(), before + 1);
  auto [moved, next] = svc_->statuses().movedSince(before);
  EXPECT_EQ(moved, std::vector<std::string>{id});
  EXPECT_EQ(next, before + 1);
  // Without Opened the call only marks as seen, and the session is seen already, so the counter
  // must stay at before + 1.
  r.Opened.reset();
  svc_->statuses().MarkSeen(r);
  EXPECT_EQ(svc_->statuses().StatusCount(), before + 1) << "nothing changed, nothing announced";

  // An id of the wrong form and a well-formed id that no session has are refused with different
  // keys.
  r.ID = "bad id";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->statuses().MarkSeen(r); })),
            "common.must_1_128_characters_letters");
  r.ID = ID("se_", 9);
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->statuses().MarkSeen(r); })),
            "session.no_session_device");
}

// Nothing advances the clock here, so a poll that really waited its 30000 ms would hang the test
// instead of passing slowly.
TEST_F(StatusTest, LongPollsThatAnswerAtOnce) {
  NewService();
  AddSession(ID("se_", 1));
  AddSession(ID("se_", 2));
  AddSession(ID("se_", 3), "old", model::State::kArchived);
  const api::WaitSessionsResult first = Wait(0, 30000);
  EXPECT_EQ(first.Items->size(), 2u) << "every ACTIVE session, without waiting";
  EXPECT_GE(first.Next, 1);
  EXPECT_EQ(first.StartID, svc_->StartID());

  // A client that is up to date and waits 0 ms gets no items and its own number back.
  const api::WaitSessionsResult none = Wait(first.Next, 0);
  EXPECT_TRUE(none.Items->empty());
  EXPECT_EQ(none.Next, first.Next);

  // A number above the counter cannot come from this log. If Next is 3, asking after 8 returns
  // both active sessions and 3 again, so the client falls back into step.
  const api::WaitSessionsResult ahead = Wait(first.Next + 5, 30000);
  EXPECT_EQ(ahead.Items->size(), 2u) << "a client of an earlier life reads everything again";
  EXPECT_EQ(ahead.Next, first.Next);

  // The holder names a start_id other than the service's own, so everything is answered even
  // though the client's number is current.
  const std::string other_life = R"({"id":"page","sessions":[{"id":")" + ID("se_", 1) +
                                 R"(","shutdown_count":0}],)"
                                 R"("start_id":"start_0"})";
  EXPECT_EQ(Wait(first.Next, 30000, other_life).Items->size(), 2u);

  // A change of an archived session is answered with its item.
  svc_->statuses().notifyStatus(ID("se_", 3));
  const api::WaitSessionsResult archived = Wait(first.Next, 30000);
  ASSERT_EQ(archived.Items->size(), 1u);
  EXPECT_EQ((*archived.Items)[0]->ID, ID("se_", 3));
  EXPECT_EQ(archived.Next, first.Next + 1);

  struct Refusal {
    std::optional<int64_t> after;
    std::optional<int32_t> wait;
    std::optional<std::string> holder;
    std::string key;
  };
  // Waits of 0 and 30000 are accepted elsewhere in this test, so -1 and 30001 are the values just
  // outside the range. The holders are a JSON array, which is valid but no object, and an object
  // that is cut off.
  for (const Refusal& c : std::vector<Refusal>{
           {0, -1, {}, "session.wait_ms_must_0_30000"},
           {0, 30001, {}, "session.wait_ms_must_0_30000"},
           {-1, 0, {}, "session.after_must_not_negative"},
           {0, 0, "[1,2]", "session.holder_must_sessionholder_json_object"},
           {0, 0, "{\"id\":", "session.holder_must_sessionholder_json_object"},
       }) {
    EXPECT_EQ(KeyOf(base::Thrown([&] { Wait(c.after, c.wait, c.holder); })), c.key)
        << c.wait.value_or(0) << " " << c.holder.value_or("");
  }
}

TEST_F(StatusTest, OneChangeWakesEveryWaiterAndATimerEndsOnlyItsOwn) {
  NewService();
  const std::string a = ID("se_", 1), b = ID("se_", 2);
  AddSession(a);
  AddSession(b);
  // Taken after the sessions were added, so their own announcements cannot wake the polls below.
  const int64_t next = Wait(0).Next;
  constexpr int kWaiters = 5;
  std::vector<api::WaitSessionsResult> woken(kWaiters);
  api::WaitSessionsResult timed_out;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] { woken[i] = Wait(next, 30000); });
  }
  std::thread short_one([&] { timed_out = Wait(next, 1000); });
  // Five long polls, the short one and the sweeper make 7 sleepers. Advancing earlier could move
  // the clock before a poll has set its deadline, and that poll would then end later than
  // expected.
  clock_.AwaitSleepers(kWaiters + 2);  // and the store's sweeper
  // 1001 ms is past the short poll's 1000 ms and far from the 30000 ms of the others.
  clock_.Advance(1001 * base::kMillisecond);
  short_one.join();
  EXPECT_TRUE(timed_out.Items->empty());
  EXPECT_EQ(timed_out.Next, next);
  // The others wait on; one change answers them all with that session alone.
  clock_.AwaitSleepers(kWaiters + 1);
  // The row is written before the announcement, so a woken poll already reads the ended turn and
  // answers READY.
  AddTurn(b, "", TurnState::kEnded);
  svc_->statuses().notifyStatus(b);
  for (std::thread& t : threads) t.join();
  for (const api::WaitSessionsResult& r : woken) {
    ASSERT_EQ(r.Items->size(), 1u);
    EXPECT_EQ((*r.Items)[0]->ID, b);
    EXPECT_EQ((*r.Items)[0]->Status, S::READY);
    EXPECT_EQ(r.Next, next + 1);
  }
}

TEST_F(StatusTest, StopEndsAWaitingPoll) {
  NewService();
  AddSession(ID("se_", 1));
  const int64_t next = Wait(0).Next;
  api::WaitSessionsResult r;
  std::thread waiter([&] { r = Wait(next, 30000); });
  clock_.AwaitSleepers(2);  // the poll and the store's sweeper
  // The clock stands still, so only Stop can end the poll. It returns normally, with no items and
  // its number unchanged; an exception would leave the thread and end the process.
  svc_->Stop();
  waiter.join();
  EXPECT_TRUE(r.Items->empty());
  EXPECT_EQ(r.Next, next);
}

// The steps are a second apart: asks_early at 0, replied at 1, asks_late at 2, replied_late at 3.
// Requests come first with the longest waiting on top, then replies with the newest on top; quiet
// has neither and is not listed.
TEST_F(StatusTest, WaitingListPutsThoseWhoNeedThePersonFirst) {
  NewService();
  const std::string asks_late = ID("se_", 1), asks_early = ID("se_", 2), replied = ID("se_", 3),
                    replied_late = ID("se_", 4), quiet = ID("se_", 5);
  for (const std::string& id : {asks_late, asks_early, replied, replied_late, quiet}) {
    AddSession(id);
  }
  const std::string early_rt = AddRuntime(asks_early, RuntimeState::kReady, Readiness::kWaiting);
  AddRequest(asks_early, early_rt, "which file?");
  clock_.Advance(base::kSecond);
  const std::string turn = AddTurn(replied, "", TurnState::kEnded);
  AddMessage(replied, "", model::Author::kAgent, "done", turn);
  // Written after the agent's message in the same turn, so taking simply the last message would
  // pick this note.
  AddMessage(replied, "", model::Author::kHost, "a note", turn);
  clock_.Advance(base::kSecond);
  const std::string late_rt = AddRuntime(asks_late, RuntimeState::kReady, Readiness::kBusy);
  AddRequest(asks_late, late_rt, "may I?");
  clock_.Advance(base::kSecond);
  const std::string turn2 = AddTurn(replied_late, "", TurnState::kEnded);
  AddMessage(replied_late, "", model::Author::kAgent, "finished too", turn2);

  api::ListWaitingResult w = svc_->statuses().ListWaiting({});
  std::vector<std::string> order;
  for (const auto& i : *w.Items) order.push_back(i->Session->Session->ID);
  EXPECT_EQ(order, (std::vector<std::string>{asks_early, asks_late, replied_late, replied}));
  const api::WaitingItem& first = *(*w.Items)[0];
  ASSERT_EQ(first.Requests->size(), 1u);
  EXPECT_EQ((*first.Requests)[0]->Text, "which file?");
  const api::WaitingItem& last = *(*w.Items)[3];
  EXPECT_TRUE(last.Requests->empty());
  ASSERT_TRUE(last.LastReply);
  EXPECT_EQ(last.LastReply->Text, "done") << "the agent's reply, not the host's note";
  EXPECT_EQ(last.Since, last.LastReply->UpdatedAt);
}

// An outcome that is neither taken nor failed is still open. Whether the runtime is live is
// reported separately, so "run ended first" differs from "still running" in that flag alone.
TEST_F(StatusTest, TaskInputTurns) {
  NewService();
  const std::string s = ID("se_", 1);
  AddSession(s);
  const std::string live = AddRuntime(s, RuntimeState::kReady, Readiness::kBusy);
  const std::string gone = AddRuntime(s, RuntimeState::kExited);
  struct Case {
    std::string name;
    std::string runtime;
    std::function<std::string()> rows;  // the message id
    bool taken, failed, live;
  };
  // Without a state the message gets no turn, as when it has not reached the agent yet.
  auto person = [&](const std::string& rt, std::optional<TurnState> state,
                    const std::string& error = "") {
    std::string turn;
    if (state) {
      turn = AddTurn(s, rt, *state, error);
    }
    return AddMessage(s, rt, model::Author::kPerson, "do it", turn);
  };
  std::vector<Case> cases = {
      {"ended", live, [&] { return person(live, TurnState::kEnded); }, true, false, true},
      {"interrupted", live, [&] { return person(live, TurnState::kFailed, "interrupted"); }, true,
       false, true},
      {"failed", live, [&] { return person(live, TurnState::kFailed, "boom"); }, false, true, true},
      {"superseded", live, [&] { return person(live, TurnState::kSuperseded); }, false, true, true},
      {"still running", live, [&] { return person(live, TurnState::kRunning); }, false, false,
       true},
      {"run ended first", gone, [&] { return person(gone, TurnState::kRunning); }, false, false,
       false},
      {"never given to the agent", live,
       [&] {
         // The host's note refers to the message through HostRef, and that alone turns an open
         // message into a failed one; the next case has the same message without a note.
         const std::string m = person(live, std::nullopt);
         AddMessage(s, live, model::Author::kHost, "not sent", "", [&](model::Message& n) {
           n.HostKind = "message-not-sent";
           n.HostRef = m;
         });
         return m;
       },
       false, true, true},
      {"waiting for its turn", live, [&] { return person(live, std::nullopt); }, false, false,
       true},
      {"answered by the host", live,
       [&] { return AddMessage(s, live, model::Author::kHost, "/status: fine"); }, true, false,
       true},
  };
  // The cases pile up in one session and mostly on one runtime, so an outcome has to be found by
  // the message id and not by the latest turn.
  for (const Case& c : cases) {
    const std::string m = c.rows();
    Delivery::TurnOutcome o = svc_->delivery().InputTurn(s, c.runtime, m);
    EXPECT_EQ(o.taken, c.taken) << c.name;
    EXPECT_EQ(o.failed, c.failed) << c.name;
    EXPECT_EQ(o.live, c.live) << c.name;
  }
  // The runtime is live but belongs to the first session, so live must be false when another
  // session asks about it.
  EXPECT_FALSE(svc_->delivery().InputTurn(ID("se_", 2), live, "ms_x").live)
      << "another session's runtime";
}

TEST_F(StatusTest, ATaskSentAgainUnderItsCommandIdIsFoundNotResent) {
  NewService();
  const std::string s = ID("se_", 1);
  AddSession(s);
  const std::string rt = AddRuntime(s, RuntimeState::kReady, Readiness::kBusy);
  // The message is stored under "person-" plus the command id, so the search for "op-7" has to
  // find ExtID "person-op-7".
  const std::string m = AddMessage(s, rt, model::Author::kPerson, "fix the build", "",
                                   [](model::Message& x) { x.ExtID = "person-op-7"; });
  Delivery::Recovered r = svc_->delivery().RecoverTaskCommand(s, "op-7", "fix the build");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.runtimeID, rt);
  EXPECT_EQ(r.messageID, m);
  EXPECT_FALSE(svc_->delivery().RecoverTaskCommand(s, "op-8", "fix the build").found);
  // The same command id with another text is refused as reused, not answered with the earlier
  // message, since the caller would take the new task for sent.
  std::exception_ptr e =
      base::Thrown([&] { svc_->delivery().RecoverTaskCommand(s, "op-7", "fix the test"); });
  EXPECT_EQ(KeyOf(e), "common.command_id_was_already_used");
  EXPECT_EQ(base::As<fail::Error>(e)->Code(), api::Code::COMMAND_REUSED);
}

}  // namespace
}  // namespace quav::session::service
