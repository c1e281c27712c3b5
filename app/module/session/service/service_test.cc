/*
 * Runs the session service over a store, mostly with the echo harness behind the pipes launcher,
 * and checks what lands in the store: runtime rows, turns, requests, host notes and receipts. The
 * usual path is launcher, session row, service, then a start, a message or a shutdown, and a wait
 * on the runtime row, since launcher events and observations are applied on other threads. Where
 * the real harness cannot give a wanted order, a test inserts rows itself, adopts a run fed from a
 * queue, hands events to Observe, or wraps or stubs the launcher. Rows of an invented live run go
 * in after the service is built, because its construction ends live runtimes it finds; the
 * recovery tests insert theirs before it for that reason. Whatever a service is given by pointer,
 * such as a launcher, a clock or the Agent references, has to outlive it.
 */
#include "app/module/session/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service_testing.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

TEST_F(ServiceTest, NewRefusesNoLauncherAndTouchesNothing) {
  AddSession();
  // Default options carry no launcher, and construction refuses them by throwing, so a caller of
  // New gets no half-built service to handle.
  Options o;
  std::exception_ptr e = base::Thrown([&] { Service::New(st_.get(), o); });
  EXPECT_EQ(base::TextOf(e), "session: a Launcher is required");
}

TEST_F(ServiceTest, StartGoesFromStartingToReadyAndStopClosesTheRun) {
  StartLauncher();
  AddSession();
  NewService();
  api::StartSessionResult r = svc_->runEngine().Start(StartReq("c1"));
  ASSERT_TRUE(r.Runtime && r.Receipt);
  // The answer describes the run as it began, even if the row has moved on by now. Progress is
  // read from the row, which is why the test polls the store next instead of looking at the answer
  // again.
  EXPECT_EQ(r.Runtime->State, api::RuntimeState::STARTING);
  EXPECT_EQ(r.Runtime->Generation, 1);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Receipt->Version, "1");
  model::Runtime rt = Await(r.Runtime->ID, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
  });
  EXPECT_TRUE(rt.PID);
  // The launcher numbers its events and the row keeps the last one filed: started and ready take
  // LastSeq to 2. ObsSeq is a separate count, of the harness's observations, so the two must not
  // be compared with each other.
  EXPECT_GE(rt.LastSeq, 2);
  EXPECT_GT(rt.ObsSeq, 0);
  EXPECT_TRUE(svc_->runEngine().RuntimeLive(rt.ID));
  EXPECT_TRUE(svc_->runEngine().RuntimeAvailability(kSession).live);
  EXPECT_EQ(svc_->runEngine().LiveRuntimes(), 1);
  EXPECT_NO_THROW(ServicePeer::InputAllowed(*svc_, rt.ID));
  EXPECT_EQ(ServicePeer::Runs(*svc_), 1u);
  // Stop closes the filed runs but writes nothing to the store, so the count of live runs falls to
  // 0 without the row being ended here.
  svc_->Stop();
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);
  svc_->Stop();  // a second Stop returns at once
}

TEST_F(ServiceTest, OneCommandSentTwiceAtOnceRunsOnceAndReplays) {
  StartLauncher();
  AddSession();
  NewService();
  api::StartSessionResult a, b;
  // Both threads send the same command id. The one that claims it first does the start and the
  // other is answered from the receipt, so it is not known which of the two is APPLIED; the
  // outcomes are therefore compared as a set.
  std::thread t1([&] { a = svc_->runEngine().Start(StartReq("same")); });
  std::thread t2([&] { b = svc_->runEngine().Start(StartReq("same")); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.Runtime && b.Runtime);
  EXPECT_EQ(a.Runtime->ID, b.Runtime->ID);
  std::set<api::WriteOutcome> outcomes{a.Receipt->Outcome, b.Receipt->Outcome};
  EXPECT_EQ(outcomes, (std::set{api::WriteOutcome::APPLIED, api::WriteOutcome::REPLAYED}));
  int64_t runtimes = Count(*st_, "SELECT count(*) FROM session_runtime");
  EXPECT_EQ(runtimes, 1);
  api::StartSessionResult c = svc_->runEngine().Start(StartReq("same"));
  EXPECT_EQ(c.Runtime->ID, a.Runtime->ID);
  EXPECT_EQ(c.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // A receipt stands for the content of a request as well as its id. The same id with Resume set
  // is another request, so it is refused; replaying the first answer would hide that the new
  // request was not carried out.
  api::StartSessionRequest changed = StartReq("same");
  changed.Resume = true;
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->runEngine().Start(changed); })),
            "common.command_id_was_already_used");
}

TEST_F(ServiceTest, StartRefusals) {
  StartLauncher();
  AddSession();
  // One session for each refusal that depends on the session row: archived, a harness no adapter
  // is registered for, a folder that is not there, and no folder at all. The ids end in 2 to 5,
  // and the one ending in 9 is left unused for the unknown session.
  AddSession("se_00000000000000000000000000000002", model::State::kArchived);
  AddSession("se_00000000000000000000000000000003", model::State::kActive, "nope");
  AddSession("se_00000000000000000000000000000004", model::State::kActive, "echo", root_ + "/gone");
  AddSession("se_00000000000000000000000000000005", model::State::kActive, "echo", "");
  NewService();
  // The default session gets a live run first, so that the "live" case below is refused for its
  // runtime and the message can be checked against this run's id.
  const std::string live = StartReady("c0");
  struct Case {
    std::string name;
    api::StartSessionRequest req;
    std::string key;
  };
  api::StartSessionRequest no_meta = StartReq("x");
  no_meta.WriteMeta.reset();
  std::vector<Case> cases = {
      {"no command id", no_meta, "common.write_meta_command_id_required"},
      {"bad id", StartReq("c1", "bad id"), "common.must_1_128_characters_letters"},
      {"missing", StartReq("c2", "se_00000000000000000000000000000009"),
       "session.no_session_device"},
      {"live", StartReq("c3"), "session.runtime_still"},
      {"archived", StartReq("c4", "se_00000000000000000000000000000002"),
       "session.only_active_session_can_started"},
      {"unknown harness", StartReq("c5", "se_00000000000000000000000000000003"),
       "session.launcher_unknown_harness"},
      {"folder gone", StartReq("c6", "se_00000000000000000000000000000004"),
       "session.session_s_folder_no_longer"},
      {"no folder", StartReq("c7", "se_00000000000000000000000000000005"),
       "session.session_has_no_folder_run"},
  };
  for (const Case& c : cases) {
    std::exception_ptr e = base::Thrown([&] { svc_->runEngine().Start(c.req); });
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    if (c.name == "live") {
      EXPECT_THAT(base::TextOf(e), HasSubstr("runtime " + live + " is still READY"));
    }
    if (c.name == "unknown harness") {
      EXPECT_EQ(base::As<fail::Error>(e)->Code(), api::Code::FAILED_PRECONDITION);
      EXPECT_EQ(base::As<fail::Error>(e)->Field(), "harness");
    }
  }
  // A refused start leaves no trace: no receipt, so the same command id runs again later.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 1);
}

TEST_F(ServiceTest, HarnessCrashingMidTurnEndsItsTurnWithTheHostNote) {
  StartLauncher({"crash-on:crashme:3"});
  AddSession();
  NewService();
  const std::string id = StartReady();
  // The message contains the word named in the launcher's crash option, and the exit code checked
  // below is the 3 of the same option.
  Submit(id, "slowly 20s crashme");
  model::Runtime rt = Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_EQ(rt.ExitCode, 3);
  EXPECT_EQ(rt.Error, "echo exited with code 3");
  EXPECT_EQ(rt.EndReason, model::EndReason::kOther);
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].State, model::TurnState::kFailed);
  // The turn never reported its own end. It is closed with the run, which is why its error names
  // the runtime and not the exit code, while the exit code and its text are kept on the runtime
  // row.
  EXPECT_EQ(turns[0].Error, "the runtime ended");
  std::vector<model::Message> ms = Messages();
  std::optional<model::Message> note = Note(ms, "turn-failed");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "The turn stopped on an error.");
  EXPECT_EQ(note->TurnID, turns[0].ID);
  // The turn-ended callback is not part of the row's write, so seeing the row ended does not prove
  // that it has run; the test waits for it, for 10 seconds at most.
  EXPECT_TRUE(turn_ended_.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  std::optional<diag::Diagnostics::Snapshot> d = ServicePeer::Diag(*svc_, kSession, id);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Events.empty());
  EXPECT_EQ(d->Events.back().Kind, "exit");
  EXPECT_EQ(d->Events.back().Text, "echo exited with code 3");
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);
  // The session starts again with the next generation.
  api::StartSessionResult again = svc_->runEngine().Start(StartReq("c2"));
  EXPECT_EQ(again.Runtime->Generation, 2);
}

TEST_F(ServiceTest, HarnessThatNeverAnswersIsStoppedAtTheSettleLimit) {
  base::FakeTime& clock = clock_;  // outlives the service
  StartLauncher({"mute-on:hangme"});
  AddSession();
  NewService(&clock);
  std::function<void()> kept = Keep(kSession);
  const std::string id = StartReady();
  Submit(id, "slowly 30s hangme");
  // The shutdown has to find the agent busy, or it has no turn to settle and nothing would sleep
  // on the fake clock for AwaitSleepers to see.
  Await(id, [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kBusy; });
  api::ShutdownSessionResult r;
  // The shutdown blocks on the fake clock while it settles the turn, so it runs on a thread of its
  // own and this one moves the time.
  std::thread shut([&] { r = svc_->runEngine().Shutdown(ShutdownReq("s1")); });
  clock.AwaitSleepers(1);  // the settle waits for the turn to end, which never comes
  // Six seconds have to be more than the settle limit. If that limit is raised past them, the
  // shutdown goes on waiting and the join below does not return.
  clock.Advance(6 * base::kSecond);
  shut.join();
  ASSERT_TRUE(r.Runtime);
  EXPECT_EQ(r.ShutdownCount, 1);
  EXPECT_EQ(r.Runtime->StopIntent, "shutdown");
  model::Runtime rt = Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_TRUE(rt.Stopped);
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Error, "the runtime ended");
  // The turn row says "the runtime ended", as after a crash, but the note is of kind "stopped" and
  // not "turn-failed", because the run had a stop intent. The reason is also kept as the argument
  // `why`, apart from the English text.
  std::optional<model::Message> note = Note(Messages(), "stopped");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "The turn was stopped: the session was closed.");
  EXPECT_EQ(note->Args(), (std::map<std::string, std::string>{{"why", "closed"}}));
}

TEST_F(ServiceTest, ShutdownMarksTheRunStoppedAndReplays) {
  // The harness outlasts the stop's request until the group kill, so that the run is still
  // stopping when input is asked for, however slowly this thread goes on.
  StartLauncher({"hold-on-stop"}, 5 * base::kSecond);
  AddSession();
  NewService();
  const std::string id = StartReady();
  api::ShutdownSessionRequest stale = ShutdownReq("s0");
  // A shutdown may name the run it means. When that is not the session's current one it is refused
  // and the live run is left alone, so a late request cannot stop a successor of the run it was
  // meant for.
  stale.RuntimeID = "rt_other";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->runEngine().Shutdown(stale); })),
            "session.runtime_not_session_s_current");
  EXPECT_TRUE(Runtime(id).Live());
  api::ShutdownSessionResult r = svc_->runEngine().Shutdown(ShutdownReq("s1"));
  ASSERT_TRUE(r.Runtime);
  EXPECT_EQ(r.Runtime->ID, id);
  EXPECT_EQ(r.ShutdownCount, 1);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The fence closes with the shutdown's own write, before the process has gone: the row is still
  // live at this point, yet input is already refused.
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::InputAllowed(*svc_, id); })),
            "session.session_s_runtime_stopping_nothing");
  model::Runtime rt = Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_EQ(rt.StopIntent, "shutdown");
  // The replay gives the count of the first answer, still 1. The shutdown after it has a new
  // command id and so counts as the second, although it finds no run to stop.
  api::ShutdownSessionResult again = svc_->runEngine().Shutdown(ShutdownReq("s1"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.ShutdownCount, 1);
  // With no live runtime a shutdown succeeds and still counts.
  api::ShutdownSessionResult idle = svc_->runEngine().Shutdown(ShutdownReq("s2"));
  EXPECT_FALSE(idle.Runtime);
  EXPECT_EQ(idle.ShutdownCount, 2);
  // Once the run has exited the refusal is no longer that it is stopping but that there is no live
  // runtime. A run that failed is refused under another key, one whose message carries the run's
  // error, as TurnAndRunEndObservations shows.
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::InputAllowed(*svc_, id); })),
            "session.session_has_no_live_runtime_2");
}

// Once a run's end is applied, the launcher keeps nothing of it: no record, and with it no task
// of its process, whatever the session does next.
TEST_F(ServiceTest, AnEndedRunLeavesNothingWithTheLauncher) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  auto* tails = dynamic_cast<launcher::ErrorOutputReader*>(launcher_.get());
  const base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  // ErrorOutput throws ErrUnknownRuntime for a runtime the launcher has no record of, so it serves
  // as a probe. Calling it first on the live run shows that the later throw comes from the release
  // and not from a wrong id.
  EXPECT_NO_THROW(tails->ErrorOutput(limit, id)) << "a live run has its record";
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  EXPECT_EQ(Await(id, [](const model::Runtime& rt) { return !rt.Live(); }).State,
            model::RuntimeState::kExited);
  // The row shows the end as soon as it is committed, which can be before the watcher has let go
  // of the launcher's record. Without this wait the probe below would race with the watcher.
  svc_->Drain(10 * base::kSecond);  // the run's watcher has ended
  EXPECT_TRUE(
      base::Is(base::Thrown([&] { tails->ErrorOutput(limit, id); }), launcher::ErrUnknownRuntime));
}

TEST_F(ServiceTest, HostStoppingMarksRunsAndRefusesStarts) {
  StartLauncher();
  AddSession();
  NewService();
  // A second session with no run of its own: its start can then be refused for the host's leaving
  // alone, and not because a runtime is still live.
  AddSession("se_00000000000000000000000000000002");
  const std::string id = StartReady();
  // HostStopping marks the live rows and closes the door to new starts, but ends no process. The
  // intent it writes is what a later recovery reads to tell a planned exit from a crash.
  svc_->runEngine().HostStopping();
  model::Runtime rt = Runtime(id);
  EXPECT_TRUE(rt.Stopped);
  EXPECT_EQ(rt.StopIntent, "host_exit");
  EXPECT_TRUE(rt.Live());  // the launcher's shutdown ends the process
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              svc_->runEngine().Start(StartReq("c9", "se_00000000000000000000000000000002"));
            })),
            "session.host_leaving_start_session_again");
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 1);
}

// A hand-off ask of a session that never comes to its prompt waits no longer once its asker is
// gone or the host begins to leave: it fails as cancelled, never as an empty hand-off.
TEST_F(ServiceTest, AHandoffAskEndsWithItsAskerAndWithTheHostsLeaving) {
  StartLauncher();
  AddSession();
  NewService();  // before the runtime, which its recovery would end
  // A run that is live and busy for ever.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_busy";
    rt.SessionID = kSession;
    rt.Generation = 1;
    rt.State = model::RuntimeState::kReady;
    rt.Readiness = model::Readiness::kBusy;
    dal::InsertRuntime(tx, rt);
    tx.Exec("UPDATE session_session SET current_runtime_id = 'rt_busy' WHERE id = ?", kSession);
  });
  // Both limits are ten minutes, far beyond the 60 seconds the test waits for the result, so an
  // ask that ends in time was ended by its asker or the host and not by a timeout.
  const base::Duration long_wait = 600 * base::kSecond;
  // The asker's case has to come first: HostStopping is not undone, so this service could not be
  // used for it afterwards.
  for (const bool leaving : {false, true}) {
    SCOPED_TRACE(leaving ? "the host leaves" : "the asker goes");
    std::stop_source asker;
    std::promise<std::exception_ptr> ended;
    std::future<std::exception_ptr> got = ended.get_future();
    std::thread ask([&] {
      ended.set_value(base::Thrown([&] {
        // Each pass has its own command id, so that the second is a new ask and not a replay of
        // the first one's outcome.
        svc_->handoffs().AskHandoff(base::Context(asker.get_token()), leaving ? "h-2" : "h-1",
                                    kSession, "", long_wait, long_wait);
      }));
    });
    // On every way out the ask ends: at worst with the service.
    struct Ends {
      std::thread& t;
      std::function<void()> stop;
      // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
      // joinable terminates the program. This guard is declared after the thread and the promise,
      // so it runs before they are destroyed: it stops the service, which ends the ask, and joins.
      ~Ends() {
        if (t.joinable()) {
          stop();
          t.join();
        }
      }
    } ends{ask, [&] { svc_->Stop(); }};
    if (leaving) {
      // The ask may not have reached its wait yet when this or the asker's stop comes. Either
      // order has to end in ErrCanceled, so the test makes no attempt to line the threads up.
      svc_->runEngine().HostStopping();
    } else {
      asker.request_stop();
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ask.join();
    const std::exception_ptr err = got.get();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << base::TextOf(err);
  }
}

TEST_F(ServiceTest, RecoveryEndsWhatAnEarlierHostLeftLive) {
  const std::string held_session = "se_00000000000000000000000000000002";
  AddSession();
  AddSession(held_session);
  // Written before the service exists, these rows are what its construction finds: one run with a
  // process and a running turn, and one held at its folder-trust question.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime crashed;
    crashed.ID = "rt_crashed";
    crashed.SessionID = kSession;
    crashed.Generation = 1;
    crashed.State = model::RuntimeState::kReady;
    crashed.PID = 4242;
    dal::InsertRuntime(tx, crashed);
    // The held run is the crashed one copied and then changed: STARTING, no PID, and an open
    // folder-trust request below. Together these mark a run that has no process, so recovery must
    // not treat it as a crash.
    model::Runtime held = crashed;
    held.ID = "rt_held";
    held.SessionID = held_session;
    held.State = model::RuntimeState::kStarting;
    held.PID.reset();
    dal::InsertRuntime(tx, held);
    tx.Exec("UPDATE session_session SET current_runtime_id = 'rt_crashed' WHERE id = ?", kSession);
    tx.Exec("UPDATE session_session SET current_runtime_id = 'rt_held' WHERE id = ?", held_session);
    model::Turn t;
    t.ID = "tu_1";
    t.SessionID = kSession;
    t.RuntimeID = "rt_crashed";
    t.ExtID = "t1";
    t.State = model::TurnState::kRunning;
    dal::InsertTurn(tx, t);
    model::Request q;
    q.ID = "rq_1";
    q.SessionID = held_session;
    q.RuntimeID = "rt_held";
    q.ExtID = "host:folder-trust";
    q.Kind = "folder_trust";
    q.Text = "trust?";
    q.State = model::RequestState::kOpen;
    dal::InsertRequest(tx, q);
  });
  StartLauncher();
  NewService();
  model::Runtime crashed = Runtime("rt_crashed");
  EXPECT_EQ(crashed.State, model::RuntimeState::kFailed);
  EXPECT_EQ(crashed.Error, "the host restarted before the runtime reported an end");
  EXPECT_TRUE(crashed.ExitedAt);
  EXPECT_EQ(Turns()[0].State, model::TurnState::kFailed);
  std::optional<model::Message> note = Note(Messages(), "host-crashed");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->ExtID, "host-crashed");
  model::Runtime held = Runtime("rt_held");
  // There was no process to lose, so the held run ends as EXITED with intent host_exit, no error
  // and no note in its conversation, whereas the run with a process ends as FAILED. Its open
  // request expires with it, as nobody can answer it any more.
  EXPECT_EQ(held.State, model::RuntimeState::kExited);
  EXPECT_TRUE(held.Stopped);
  EXPECT_EQ(held.StopIntent, "host_exit");
  EXPECT_FALSE(held.Error);
  EXPECT_EQ(Messages(held_session).size(), 0u);
  std::optional<model::Request> q;
  st_->Read([&](store::Tx& tx) { q = dal::Request(tx, held_session, "rq_1"); });
  EXPECT_EQ(q->State, model::RequestState::kExpired);
  EXPECT_EQ(q->ClosedReason, "runtime_ended");
  // One wake for the whole recovery, although it ended two runtimes; the one turn that was running
  // gives the one turn-ended call.
  EXPECT_EQ(ServicePeer::UploadWakes(*svc_), 1);
  EXPECT_EQ(turns_ended_.load(), 1);
}

TEST_F(ServiceTest, RunsLeftByAStoppingHostAreRecoveredWithoutACrashNote) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  svc_->runEngine().HostStopping();
  // The service goes before the launcher, so that no watcher is left to file the exit when the
  // launcher ends the process. Otherwise the row would already have ended and the second service
  // would have nothing to recover.
  svc_->Stop();
  svc_.reset();
  launcher_.reset();  // the process ends without its exit being seen
  StartLauncher();
  NewService();
  model::Runtime rt = Runtime(id);
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  EXPECT_EQ(rt.Error, "the host restarted before the runtime reported an end");
  // The row ends as FAILED with the same error as after a crash, but the host_exit intent written
  // by HostStopping is kept, and with it the person is told nothing of a crash.
  EXPECT_EQ(rt.StopIntent, "host_exit");
  EXPECT_FALSE(Note(Messages(), "host-crashed"));
  EXPECT_EQ(ServicePeer::UploadWakes(*svc_), 0);
}

TEST_F(ServiceTest, ExitWhoseCommitFailsIsRetriedUntilItLands) {
  StartLauncher();
  AddSession();
  NewService();
  std::atomic<int> exits{0};
  // Set before any watcher runs, which reads it.
  ServicePeer::OnObserve(*svc_, [&](const launcher::Event& e) {
    // The throw stands for a commit that fails. Just the exit events are counted: tries 1 and 2
    // throw and the third goes through, which gives the 3 checked below. The other events pass
    // untouched, so the run can start.
    if (e.Kind == launcher::EventKind::EventExited && ++exits <= 2) {
      throw base::Error("database is locked");
    }
  });
  const std::string id = StartReady();
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  model::Runtime rt = Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_EQ(exits.load(), 3);
  // A start is refused while the row is live, so this one goes through because the retried exit
  // landed. An exit given up after the first failure would leave the session unable to start.
  EXPECT_NO_THROW(svc_->runEngine().Start(StartReq("c2")));
}

TEST_F(ServiceTest, ReplayedAndOutOfDateEventsChangeNothing) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  model::Runtime before = Runtime(id);
  launcher::Event e;
  e.RuntimeID = id;
  e.Kind = launcher::EventKind::EventExited;
  e.ExitCode = 9;
  struct Case {
    std::string name;
    int64_t generation, seq;
  };
  // An event is filed when its runtime is known, its generation is the row's and its Seq is above
  // LastSeq. With a row at generation 1 and LastSeq 2, the cases send (1, 2), then (0, 99), then
  // (1, 99) for an id that has no row. The high Seq in the last two shows that a newer number does
  // not make up for a wrong generation or id.
  for (const Case& c : std::vector<Case>{{"replayed", before.Generation, before.LastSeq},
                                         {"old generation", before.Generation - 1, 99},
                                         {"unknown runtime", before.Generation, 99}}) {
    launcher::Event ev = e;
    ev.Generation = c.generation;
    ev.Seq = c.seq;
    if (c.name == "unknown runtime") ev.RuntimeID = "rt_gone";
    ServicePeer::Observe(*svc_, ev);
    model::Runtime after = Runtime(id);
    EXPECT_EQ(after.State, before.State) << c.name;
    EXPECT_EQ(after.LastSeq, before.LastSeq) << c.name;
  }
}

// The pipes launcher, its events held back from every thread but the one that started the run
// until the test lets them go: a watcher slow to look.
class HeldEventsLauncher : public launcher::Launcher, public launcher::Channel {
 public:
  // The wrapper is a Channel as well as a Launcher, since a service whose launcher has no line
  // channel cannot talk to the harness. The cast is to a reference, so an inner launcher without
  // that face throws std::bad_cast here and not later in a run.
  explicit HeldEventsLauncher(launcher::Launcher& inner)
      : inner_(inner), lines_(dynamic_cast<launcher::Channel&>(inner)) {}
  void Start(const base::Context& ctx, const launcher::StartSpec& spec) override {
    {
      // The thread is noted before the inner start and the lock is let go first, so a watcher that
      // calls Events during the start is neither blocked on `mu_` nor compared with an older
      // starter.
      std::lock_guard lock(mu_);
      starter_ = std::this_thread::get_id();
    }
    inner_.Start(ctx, spec);
  }
  launcher::EventQueue Events(const base::Context& ctx, const std::string& id) override {
    bool held = false;
    {
      std::lock_guard lock(mu_);
      // The thread that called Start passes straight through, which lets the start read what was
      // reported at once, while a watcher on another thread waits. Before the first Start
      // `starter_` is the id of no thread, so every caller is held.
      held = std::this_thread::get_id() != starter_;
    }
    // The wait takes the caller's context, so a service that is ending is not kept by a signal
    // nobody gives. The result is not looked at: the caller goes on to the inner launcher with the
    // same context.
    if (held) released.Wait(ctx);
    return inner_.Events(ctx, id);
  }
  launcher::Capabilities Capabilities(const base::Context& ctx, const std::string& h) override {
    return inner_.Capabilities(ctx, h);
  }
  void Stop(const base::Context& ctx, const std::string& id) override { inner_.Stop(ctx, id); }
  launcher::LineQueue Lines(const base::Context& ctx, const std::string& id) override {
    return lines_.Lines(ctx, id);
  }
  void Send(const base::Context& ctx, const std::string& id, std::string_view line) override {
    lines_.Send(ctx, id, line);
  }

  base::Signal released;

 private:
  launcher::Launcher& inner_;
  launcher::Channel& lines_;
  // Guards `starter_`, which the starting thread writes and the watchers read.
  std::mutex mu_;
  std::thread::id starter_;
};

// What the launcher reported while it started the process (its id, and ready) is filed by the
// start's own write, whatever its watcher does meanwhile; the answer is the run as it began, and
// the watcher applies the rest of the run: its end, or a start that failed at once.
TEST_F(ServiceTest, StartFilesWhatItsLauncherReportedAtOnce) {
  StartLauncher();
  AddSession();
  HeldEventsLauncher held(*launcher_);
  struct Ends {
    std::unique_ptr<Service>& svc;
    // `svc_` belongs to the fixture and would outlive the launcher on this function's stack. The
    // guard is declared after that launcher, so it is destroyed first and takes the service with
    // it, also when an ASSERT returns early.
    ~Ends() { svc.reset(); }  // before the launchers it uses
  } ends{svc_};
  Options o = Opts();
  o.Launcher = &held;
  svc_ = Service::New(st_.get(), o);
  const api::StartSessionResult r = svc_->runEngine().Start(StartReq("c1"));
  ASSERT_TRUE(r.Runtime);
  EXPECT_EQ(r.Runtime->State, api::RuntimeState::STARTING);
  const std::string id = r.Runtime->ID;
  // Read once, with no wait: the watcher is still held back, so READY, the PID and LastSeq 2
  // (started is 1, ready is 2) can come from nowhere but the start's own write. The answer above
  // still says STARTING.
  const model::Runtime filed = Runtime(id);
  EXPECT_EQ(filed.State, model::RuntimeState::kReady);
  EXPECT_GT(filed.PID, 0);
  EXPECT_EQ(filed.LastSeq, 2);
  EXPECT_GE(filed.ObservedAt, filed.StartedAt);
  // The exit reaches the row through the watcher, so the events have to be let go before the wait
  // for the run's end below.
  held.released.Notify();
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  EXPECT_EQ(Await(id, [](const model::Runtime& rt) { return !rt.Live(); }).State,
            model::RuntimeState::kExited);
  svc_.reset();

  // A program that cannot be found: the launcher reports the failure as it starts.
  launcher::pipes::Options lo;
  lo.Harnesses["echo"] = launcher::pipes::Harness{{root_ + "/no-such-program"}, {}, {}, nullptr};
  launcher::pipes::Launcher missing(std::move(lo));
  HeldEventsLauncher failing(missing);
  // The first guard does not cover this launcher: `failing` is declared after it and so would be
  // destroyed before it runs. A second guard, declared after `failing`, ends the new service in
  // time.
  Ends ends_too{svc_};
  // Given before the start, the signal holds nothing back this time: the failure is applied by the
  // watcher, and the answer to the start is a runtime and not an exception.
  failing.released.Notify();
  o.Launcher = &failing;
  svc_ = Service::New(st_.get(), o);
  const api::StartSessionResult f = svc_->runEngine().Start(StartReq("c2"));
  ASSERT_TRUE(f.Runtime);
  const model::Runtime failed =
      Await(f.Runtime->ID, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(failed.State, model::RuntimeState::kFailed);
  EXPECT_EQ(failed.Error, "cannot find " + root_ + "/no-such-program");
}

// A reader that finds a start's runtime READY, the moment the store shows it, finds the run to
// take a message too: the run is filed before the start's write lands.
TEST_F(ServiceTest, AMessageSentTheMomentARunShowsReadyReachesIt) {
  StartLauncher();
  AddSession();
  NewService();
  // The moment being tested is short, so it is tried ten times; a single round could pass by luck.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    std::string seen;
    std::exception_ptr refused;
    std::atomic<bool> gave_up{false};
    std::thread reader([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The loop polls without a pause in order to hit the moment the row turns READY. The flag
      // ends it early when the start throws, and the ten seconds end it if the row never gets
      // there.
      while (!gave_up && std::chrono::steady_clock::now() < until) {
        std::optional<model::Runtime> rt;
        st_->Read([&](store::Tx& tx) {
          std::optional<model::Session> s = dal::GetSession(tx, kSession);
          if (s && !s->RuntimeID.empty()) rt = dal::GetRuntime(tx, s->RuntimeID);
        });
        // The session keeps pointing at the last round's runtime until the new start lands. Round
        // 0 waits for generation 1, round 1 for generation 2 and so on, so an ended run is not
        // taken for the new one.
        if (!rt || rt->Generation != round + 1 || rt->State != model::RuntimeState::kReady) {
          continue;
        }
        seen = rt->ID;
        refused = base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m" + n, "hello")); });
        return;
      }
    });
    api::StartSessionResult r;
    std::exception_ptr failed =
        base::Thrown([&] { r = svc_->runEngine().Start(StartReq("c" + n)); });
    if (failed) gave_up = true;
    // Joined before the first ASSERT, which could otherwise return with the thread still joinable.
    // The join is also what makes `seen` and `refused` readable here without a lock.
    reader.join();
    ASSERT_FALSE(failed) << base::TextOf(failed);
    ASSERT_TRUE(r.Runtime);
    ASSERT_EQ(seen, r.Runtime->ID);
    ASSERT_FALSE(refused) << KeyOf(refused);
    // The number of ended turns adds up over the rounds, one message in each, so after round 0 it
    // is 1 and after round 9 it is 10. Waiting for it lets the shutdown find an idle agent.
    Until([&] { return Ended() == round + 1; }, "the message's turn ended");
    svc_->runEngine().Shutdown(ShutdownReq("s" + n));
    Await(seen, [](const model::Runtime& rt) { return !rt.Live(); });
  }
}

// A start whose write is rolled back after its launch leaves no run filed and no process: the
// next start finds nothing of it.
TEST_F(ServiceTest, ARolledBackStartLeavesNoRunFiled) {
  StartLauncher();
  AddSession();
  NewService();
  st_->Commit([&](store::Tx& tx) {
    // The trigger aborts the insert of the receipt, which shares a transaction with the runtime
    // row and comes after the process was launched. That is the case to cover: the store forgets
    // the run by itself, while the process and the live run have to be undone by the service.
    tx.Exec(
        "CREATE TRIGGER fail_receipt BEFORE INSERT ON receipt WHEN NEW.command_id = 'c1' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  std::mutex mu;
  std::set<std::string> started;  // guarded by mu: the runtimes the launcher started
  // The refused start throws and so gives no id back; the started event is the one place to learn
  // it. The hook can run on a watcher's thread, hence the mutex.
  ServicePeer::OnObserve(*svc_, [&](const launcher::Event& e) {
    std::lock_guard lock(mu);
    if (e.Kind == launcher::EventKind::EventStarted) started.insert(e.RuntimeID);
  });
  EXPECT_THAT(base::TextOf(base::Thrown([&] { svc_->runEngine().Start(StartReq("c1")); })),
              HasSubstr("refused"));
  std::string lost;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(started.size(), 1u);
    lost = *started.begin();
  }
  EXPECT_FALSE(ServicePeer::Run(*svc_, lost));
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);
  std::optional<model::Runtime> row;
  st_->Read([&](store::Tx& tx) {
    EXPECT_EQ(dal::GetSession(tx, kSession)->RuntimeID, "");
    row = dal::GetRuntime(tx, lost);
  });
  EXPECT_FALSE(row);
  // Its watcher saw the stopped process end and let it go.
  svc_->Drain(10 * base::kSecond);
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);

  st_->Commit([&](store::Tx& tx) { tx.Exec("DROP TRIGGER fail_receipt"); });
  const std::string id = StartReady("c2");
  EXPECT_NE(id, lost);
  EXPECT_TRUE(ServicePeer::Run(*svc_, id));
  EXPECT_EQ(ServicePeer::Runs(*svc_), 1u);
}

// Events there at once go in one commit, each applied as it would be alone.
TEST_F(ServiceTest, EventsCommittedTogetherApplyInOrder) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  // A fixed base time with the Seq offset added as milliseconds, so that ObservedAt tells which
  // event was the last to be filed.
  const base::Time at = base::FromUnixMilli(1'800'000'000'000);
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int>> events;  // (seq after the row's last, pid); 0: ready
    int pid;
    int64_t last;  // after the row's last
  };
  // With the row at LastSeq 5, the last case sends Seq 7 with pid 19 and then Seq 6 with pid 20.
  // The first is filed and the second is now older than the row, so pid 19 and LastSeq 7 remain.
  // In the middle case Seq 5 with pid 17 is skipped as a replay and Seq 6 with pid 18 is filed.
  for (const Case& c : std::vector<Case>{
           {"started then ready", {{1, 4242}, {2, 0}}, 4242, 2},
           {"a replayed one first", {{0, 17}, {1, 18}}, 18, 1},
           {"an old one after a new one", {{2, 19}, {1, 20}}, 19, 2},
       }) {
    // Read again for each case, as the cases share one run and their numbers are relative to where
    // the last one left the row.
    const model::Runtime before = Runtime(id);
    std::vector<launcher::Event> batch;
    for (const auto& [after, pid] : c.events) {
      launcher::Event e;
      e.RuntimeID = id;
      e.Generation = before.Generation;
      e.Seq = before.LastSeq + after;
      e.At = at + std::chrono::milliseconds(after);
      // In the case table a pid of 0 asks for a ready event. It carries that 0 as its PID, and the
      // first case shows that it does not overwrite the 4242 filed just before it in the same
      // batch.
      e.Kind = pid == 0 ? launcher::EventKind::EventReady : launcher::EventKind::EventStarted;
      e.PID = pid;
      batch.push_back(e);
    }
    ServicePeer::Observe(*svc_, batch);
    const model::Runtime got = Runtime(id);
    EXPECT_EQ(got.PID, c.pid) << c.name;
    EXPECT_EQ(got.LastSeq, before.LastSeq + c.last) << c.name;
    EXPECT_EQ(got.ObservedAt, at + std::chrono::milliseconds(c.last)) << c.name;
    EXPECT_EQ(got.State, model::RuntimeState::kReady) << c.name;
  }
}

// The pump: 64 at most per batch, superseded updates of one message dropped.
TEST_F(ServiceTest, PumpBatchesAndDropsSupersededMessages) {
  StartLauncher();
  AddSession();
  NewService();  // before the runtime, which its recovery would end
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_q";
    rt.SessionID = kSession;
    rt.Generation = 1;
    rt.State = model::RuntimeState::kReady;
    dal::InsertRuntime(tx, rt);
  });
  auto run = std::make_shared<QueuedRun>();
  int64_t seq = 0;
  auto msg = [&](std::string id, std::string text) {
    harness::Observation o;
    o.Seq = ++seq;
    o.Kind = harness::KindMessage;
    o.MessageID = std::move(id);
    o.Text = std::move(text);
    return o;
  };
  // Everything is queued and the queue closed before the pump starts, which makes the batches
  // exact: 97 + 3 + 1 + 1 = 102 observations. The first batch takes m0 to m63; the second has m64
  // to m96, a1, a2, a3, the notice and a4, which is 38.
  for (int i = 0; i < 97; ++i) run->q->Send(msg("m" + std::to_string(i), "x"));
  run->q->Send(msg("a", "a1"));
  run->q->Send(msg("a", "a2"));
  run->q->Send(msg("a", "a3"));
  harness::Observation other;
  other.Seq = ++seq;
  other.Kind = harness::KindNotice;
  other.Text = "note";
  run->q->Send(other);
  // The notice stands between a3 and a4, so a3 is not dropped for a4: updates are merged where
  // they follow one another, and the order against other observations is kept. Of a1, a2 and a3
  // the last remains.
  run->q->Send(msg("a", "a4"));
  run->q->Close();
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<std::string> last_texts;
  // Set before the run is adopted, because adopting it starts the pump.
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& b) {
    std::lock_guard lock(mu);
    sizes.push_back(b.size());
    for (const auto& o : b) {
      if (o.MessageID == "a") last_texts.push_back(o.Text);
    }
  });
  auto lr = std::make_shared<LiveRun>();
  lr->runtimeID = "rt_q";
  lr->session = kSession;
  lr->run = run;
  ServicePeer::Adopt(*svc_, "rt_q", lr);
  ASSERT_TRUE(lr->applied->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // 102 observations: 64, then 38 of which the first two updates of "a" are dropped.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 36}));
  EXPECT_EQ(last_texts, (std::vector<std::string>{"a3", "a4"}));
  model::Runtime rt = Runtime("rt_q");
  // ObsSeq reaches 102, counting the two updates that were dropped. If it stopped at what was
  // written, the row would look as if observations were still to come.
  EXPECT_EQ(rt.ObsSeq, seq) << Log();
  std::optional<model::Message> a;
  st_->Read([&](store::Tx& tx) { a = dal::MessageByExt(tx, "rt_q", "a"); });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "a4");
  // Two writes reached the message: a3 made it and a4 revised it. The dropped a1 and a2 left no
  // revision.
  EXPECT_EQ(a->Revision, 2);
}

TEST_F(ServiceTest, InputFence) {
  StartLauncher();
  NewService();
  // `ran` counts the actions let through: one before the closing mark, and one given as closing
  // input while the mark is set. The three refused calls must not run theirs, so it ends at 2.
  int ran = 0;
  auto action = [&] { ++ran; };
  ServicePeer::GiveInput(*svc_, "rt_f", action);
  // Closing refuses ordinary input but lets through what belongs to the stop itself, as
  // GiveClosing shows. The mark can be taken back.
  ServicePeer::MarkClosing(*svc_, "rt_f", true);
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::GiveInput(*svc_, "rt_f", action); })),
            "session.session_s_runtime_stopping_nothing");
  ServicePeer::GiveClosing(*svc_, "rt_f", action);
  // The fence goes further than the closing mark: it refuses closing input too, and taking the
  // mark back afterwards does not open it again.
  ServicePeer::Fence(*svc_, "rt_f");
  ServicePeer::MarkClosing(*svc_, "rt_f", false);
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::GiveInput(*svc_, "rt_f", action); })),
            "session.session_s_runtime_stopping_nothing");
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::GiveClosing(*svc_, "rt_f", action); })),
            "session.session_s_runtime_stopping_nothing");
  EXPECT_EQ(ran, 2);
}

// A launcher with nothing but the required operations: no line channel, no quick stop.
class BareLauncher : public launcher::Launcher {
 public:
  void Start(const base::Context&, const launcher::StartSpec&) override {}
  // A new queue for each call, to which nothing is ever sent, so a service over this launcher sees
  // no event of a run.
  launcher::EventQueue Events(const base::Context&, const std::string&) override {
    return std::make_shared<base::Queue<launcher::Event>>();
  }
  launcher::Capabilities Capabilities(const base::Context&, const std::string&) override {
    return {1, false};
  }
  void Stop(const base::Context&, const std::string&) override {}
};

TEST_F(ServiceTest, LineChannelWaitsForTheStartedGate) {
  StartLauncher();
  NewService();
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<harness::LineChannel> ch = ServicePeer::Channel(*svc_, "rt_g", gate);
  std::exception_ptr sent;
  std::thread t([&] { sent = base::Thrown([&] { ch->Send(base::Context(), "hello"); }); });
  // The gate passes on how the start went. Opened with an error, it hands that error to the
  // waiting sender, who gets it joined to ErrAnswerNotDelivered: callers can test for the failed
  // delivery, for the cause, or for both. It does not matter whether the send reached the gate
  // before it was opened.
  gate->Open(std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime)));
  t.join();
  EXPECT_TRUE(base::Is(sent, harness::ErrAnswerNotDelivered));
  EXPECT_TRUE(base::Is(sent, launcher::ErrUnknownRuntime));
  EXPECT_EQ(base::TextOf(sent),
            "adapter: answer frame was not delivered\nlauncher: unknown runtime");

  // Without a launcher channel: the plain error at once, the gate never waited for.
  BareLauncher bare;
  Options o = Opts();
  o.Launcher = &bare;
  // `other` is declared after `bare`, so it is destroyed first and does not outlive its launcher.
  // Its gate is never opened, so a wait on it would hang the test.
  std::unique_ptr<Service> other = Service::New(st_.get(), o);
  std::shared_ptr<harness::LineChannel> none =
      ServicePeer::Channel(*other, "rt_h", std::make_shared<Gate>());
  EXPECT_EQ(base::TextOf(base::Thrown([&] { none->Lines(base::Context()); })),
            "the launcher has no structured channel");
  std::exception_ptr e = base::Thrown([&] { none->Send(base::Context(), "x"); });
  EXPECT_TRUE(base::Is(e, harness::ErrAnswerNotDelivered));
}

TEST_F(ServiceTest, DrainWaitsForPumpsUpToItsLimit) {
  base::FakeTime& clock = clock_;  // outlives the service
  StartLauncher();
  NewService(&clock);
  // The clock is fake and nobody moves it here, so a drain that slept at all would hang. Coming
  // back is the proof that it did not wait.
  svc_->Drain(base::kHour);  // nothing runs: at once
  auto run = std::make_shared<QueuedRun>();
  auto lr = std::make_shared<LiveRun>();
  lr->runtimeID = "rt_d";
  lr->run = run;
  // The queue of this run stays open, so its pump has no end to reach and the drain can return by
  // its limit alone.
  ServicePeer::Adopt(*svc_, "rt_d", lr);
  std::atomic<bool> drained{false};
  std::thread t([&] {
    svc_->Drain(5 * base::kSecond);
    drained = true;
  });
  // The drain has to be asleep before the time moves. Advancing earlier would spend the five
  // seconds before its limit was set, and the join would not return.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(drained.load());
  clock.Advance(5 * base::kSecond);
  t.join();
  EXPECT_TRUE(drained.load());
  // Lets the pump finish, so that the teardown of the service does not have to wait on an open
  // queue.
  run->q->Close();
}

TEST_F(ServiceTest, QuickRunIsStoppedWithTheShortGrace) {
  // A harness that ignores the polite stop: only the end of the grace ends it.
  StartLauncher({"mute-on:hangme"}, 60 * base::kSecond);
  AddSession();
  NewService();
  const std::string id = StartReady();
  Submit(id, "hangme");
  // The launcher was built with a grace of 60 seconds. Marked quick, the run is stopped with the
  // short one instead, which is what lets its end come within the wait below.
  ServicePeer::Run(*svc_, id)->markQuick();
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  model::Runtime rt = Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_TRUE(rt.Stopped);
}

// The turn and run-end handlers, fed through the pump.
TEST_F(ServiceTest, TurnAndRunEndObservations) {
  StartLauncher();
  AddSession();
  NewService();
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_o";
    rt.SessionID = kSession;
    rt.Generation = 1;
    rt.State = model::RuntimeState::kReady;
    dal::InsertRuntime(tx, rt);
  });
  // The observations are numbered from 1 in the order they are sent and the queue is closed before
  // the run is adopted, so the pump sees a fixed sequence of 12.
  auto run = std::make_shared<QueuedRun>();
  int64_t seq = 0;
  auto obs = [&](harness::ObservationKind kind, std::string turn,
                 const std::function<void(harness::Observation&)>& more = {}) {
    harness::Observation o;
    o.Seq = ++seq;
    o.Kind = kind;
    o.TurnID = std::move(turn);
    if (more) more(o);
    run->q->Send(o);
  };
  obs(harness::KindTurnOpened, "t1");
  // The word decides the end reason and its case counts: "interrupted" is filed as kStopped with
  // the "stopped" note, while "Interrupted" for t2 stays an ordinary failure.
  obs(harness::KindTurnFailed, "t1", [](auto& o) { o.Error = "interrupted"; });
  obs(harness::KindTurnOpened, "t2");
  obs(harness::KindTurnFailed, "t2", [](auto& o) { o.Error = "Interrupted"; });
  obs(harness::KindTurnOpened, "t3");
  // A failure with an end reason but no text keeps an empty error, not an absent one; the turns
  // that ended or were superseded have none at all.
  obs(harness::KindTurnFailed, "t3", [](auto& o) { o.End = harness::EndLimited; });
  obs(harness::KindTurnOpened, "t4");
  // An end reason passed as a bare number does not spoil the row: a turn that ended is filed as
  // kCompleted.
  obs(harness::KindTurnEnded, "t4", [](auto& o) { o.End = static_cast<harness::EndReason>(12); });
  // t5 is still open when t6 opens. A run has one open turn, so t5 is closed as superseded, with
  // no error and no note.
  obs(harness::KindTurnOpened, "t5");
  obs(harness::KindTurnOpened, "t6");
  // The failure of the run also ends the turn left open, t6, with "the runtime ended" and a note
  // of its own. The message after it is number 12 and is not applied, so ObsSeq stays at 11.
  obs(harness::KindRuntimeFailed, "",
      [](auto& o) { o.Error = "the agent is gone hunter2hunter2"; });
  obs(harness::KindMessage, "t6", [](auto& o) { o.MessageID = "late"; });
  run->q->Close();
  auto lr = std::make_shared<LiveRun>();
  lr->runtimeID = "rt_o";
  lr->session = kSession;
  lr->run = run;
  // Values listed here are cut out of the run's texts before they are kept. The error is redacted
  // both in the row and in the refusal that quotes it.
  lr->secrets = {"hunter2hunter2"};
  ServicePeer::Adopt(*svc_, "rt_o", lr);
  ASSERT_TRUE(lr->applied->Wait(base::Context().WithTimeout(10 * base::kSecond)));

  struct Want {
    model::TurnState state;
    model::EndReason end;
    std::optional<std::string> error;
  };
  std::map<std::string, Want> want = {
      {"t1", {model::TurnState::kFailed, model::EndReason::kStopped, "interrupted"}},
      {"t2", {model::TurnState::kFailed, model::EndReason::kOther, "Interrupted"}},
      {"t3", {model::TurnState::kFailed, model::EndReason::kLimited, ""}},
      {"t4", {model::TurnState::kEnded, model::EndReason::kCompleted, std::nullopt}},
      {"t5", {model::TurnState::kSuperseded, model::EndReason::kOther, std::nullopt}},
      {"t6", {model::TurnState::kFailed, model::EndReason::kOther, "the runtime ended"}},
  };
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), want.size());
  for (const model::Turn& t : turns) {
    const Want& w = want.at(t.ExtID);
    EXPECT_EQ(t.State, w.state) << t.ExtID;
    EXPECT_EQ(t.EndReason, w.end) << t.ExtID;
    EXPECT_EQ(t.Error, w.error) << t.ExtID;
  }
  std::map<std::string, std::string> notes;  // ext id -> text
  for (const model::Message& m : Messages()) {
    if (m.Author == model::Author::kHost)
      notes[m.ExtID.substr(0, m.ExtID.find(':'))] += m.Text + "|";
  }
  EXPECT_EQ(notes["stopped"], "The turn was stopped.|");
  EXPECT_EQ(notes["turn-failed"],
            "The turn stopped on an error.|"
            "The turn stopped on an error: the usage limit was reached.|"
            "The turn stopped on an error.|");
  model::Runtime rt = Runtime("rt_o");
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  EXPECT_EQ(rt.Error, "the agent is gone [redacted]");
  EXPECT_EQ(rt.EndReason, model::EndReason::kOther);
  EXPECT_EQ(rt.ObsSeq, seq - 1);  // the message after the failure is skipped
  std::exception_ptr no_input = base::Thrown([&] { ServicePeer::InputAllowed(*svc_, "rt_o"); });
  EXPECT_EQ(KeyOf(no_input), "session.session_has_no_live_runtime");
  EXPECT_EQ(base::As<fail::Error>(no_input)->Message(),
            "the session has no live runtime: its run failed: the agent is gone [redacted]");
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);  // released after the failure
}

// A launcher that ends leftovers: pid 1 still ran and was ended, pid 2 was left alone, pid 3 was
// gone.
class LeftoverLauncher : public BareLauncher, public launcher::Leftovers {
 public:
  launcher::Leftover EndLeftover(const base::Context&, int pid, const std::string&) override {
    asked += 1;
    if (pid == 1) return {launcher::LeftoverEnd::LeftoverEnded, ""};
    // The reason is put into the note after "as ", so it has to read as the end of a sentence, in
    // lower case and with its full stop. The log line carries it unchanged.
    if (pid == 2) return {launcher::LeftoverEnd::LeftoverLeftAlone, "it runs under another user."};
    return {launcher::LeftoverEnd::LeftoverGone, ""};
  }
  std::atomic<int> asked{0};
};

TEST_F(ServiceTest, LeftoversShapeTheHostCrashedNotes) {
  struct Case {
    std::string session;
    int pid;
    std::string intent;
    std::optional<std::string> note;
  };
  const std::string plain =
      "The host ended without stopping this run: its turn may have gone on in the background, "
      "and some of its steps may not show here.";
  // The note depends on what became of the process as well as on the intent. A host_exit run whose
  // process was gone ended as planned and gets no note; one whose process still ran gets it in
  // spite of the intent, since the planned stop had not worked. The reason is added where the
  // process was left alone.
  std::vector<Case> cases = {
      {"se_00000000000000000000000000000011", 1, "", plain},
      {"se_00000000000000000000000000000012", 2, "",
       plain + " Some of its processes may still run: the host left them alone, as it runs under "
               "another user."},
      {"se_00000000000000000000000000000013", 3, "host_exit", std::nullopt},
      {"se_00000000000000000000000000000014", 1, "host_exit", plain},
  };
  for (const Case& c : cases) {
    AddSession(c.session);
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = "rt_" + c.session.substr(3);
      rt.SessionID = c.session;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      rt.PID = c.pid;
      rt.StopIntent = c.intent;
      dal::InsertRuntime(tx, rt);
    });
  }
  LeftoverLauncher l;
  Options o = Opts();
  o.Launcher = &l;
  svc_ = Service::New(st_.get(), o);
  // Every one of the four rows has a PID, and the launcher is asked about each once.
  EXPECT_EQ(l.asked.load(), 4);
  for (const Case& c : cases) {
    std::optional<model::Message> note = Note(Messages(c.session), "host-crashed");
    EXPECT_EQ(note.has_value(), c.note.has_value()) << c.session;
    if (note && c.note) {
      EXPECT_EQ(note->Text, *c.note) << c.session;
    }
  }
  EXPECT_THAT(Log(), HasSubstr("ended the process group of a run an earlier host left running"));
  EXPECT_THAT(Log(), HasSubstr("why=\"it runs under another user.\""));
}

TEST_F(ServiceTest, CountersAndReads) {
  StartLauncher();
  AddSession();
  AddSession("se_00000000000000000000000000000002", model::State::kActive, "echo", std::nullopt,
             "secretary");
  NewService();
  st_->Commit([&](store::Tx& tx) {
    for (const char* sid : {kSession, "se_00000000000000000000000000000002"}) {
      model::Runtime rt;
      rt.ID = std::string("rt_") + (sid == std::string(kSession) ? "a" : "b");
      rt.SessionID = sid;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      // Marked stopped but not ended: the two are separate facts, and RuntimeAvailability below
      // has to report both as true.
      rt.Stopped = true;
      dal::InsertRuntime(tx, rt);
      tx.Exec("UPDATE session_session SET current_runtime_id = ? WHERE id = ?", rt.ID, sid);
      for (int i = 0; i < 3; ++i) {
        model::Message m;
        m.ID = rt.ID + "_m" + std::to_string(i);
        m.SessionID = sid;
        m.RuntimeID = rt.ID;
        m.ExtID = m.ID;
        m.Author = model::Author::kAgent;
        m.Revision = 1;
        m.Seq = dal::NextSeq(tx, sid);
        dal::InsertMessage(tx, m);
      }
    }
  });
  EXPECT_EQ(svc_->runEngine().LiveRuntimes(), 1);  // the secretary's run is not the person's
  // Each session holds three messages with Seq 1 to 3. With nothing acknowledged that makes 6
  // unsent; with the first session acknowledged up to 2 it is 1 + 3 = 4. A session that is not in
  // the map counts as wholly unsent.
  EXPECT_EQ(svc_->runEngine().Unsent({}), 6);
  EXPECT_EQ(svc_->runEngine().Unsent({{kSession, 2}}), 4);
  EXPECT_EQ(svc_->sessions().Purpose("se_00000000000000000000000000000002"), "secretary");
  Availability a = svc_->runEngine().RuntimeAvailability(kSession);
  EXPECT_TRUE(a.live);
  EXPECT_TRUE(a.stopped);
  EXPECT_FALSE(svc_->runEngine().RuntimeLive("rt_none"));
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              svc_->runEngine().RuntimeAvailability("se_00000000000000000000000000000009");
            })),
            "session.no_session_device");
  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->sessions().Purpose("se_00000000000000000000000000000009"); })),
      "session.no_session_device");
}

TEST_F(ServiceTest, DropAcknowledgedLogsOfIdleSessions) {
  StartLauncher();
  AddSession();
  NewService();
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_ended";
    rt.SessionID = kSession;
    rt.Generation = 1;
    // The session counts as idle because its runtime has ended.
    rt.State = model::RuntimeState::kExited;
    dal::InsertRuntime(tx, rt);
    for (int i = 0; i < 3; ++i) {
      model::Message m;
      m.ID = "ms_" + std::to_string(i);
      m.SessionID = kSession;
      m.RuntimeID = rt.ID;
      m.ExtID = m.ID;
      m.Author = model::Author::kAgent;
      m.Revision = 1;
      m.Seq = dal::NextSeq(tx, kSession);
      dal::InsertMessage(tx, m);
    }
  });
  // The first number is the message Seq acknowledged: of the messages 1, 2 and 3 the first two may
  // go and the third has to stay.
  const std::map<std::string, dal::Acked> acked = {{kSession, dal::Acked{2, 0, 0}}};
  // A zero duration drops nothing even for acknowledged messages, and an empty map drops nothing
  // whatever the duration. Both are checked first, while there is still something to lose.
  EXPECT_EQ(svc_->sessions().DropAcknowledgedLogs(base::Duration::zero(), acked), 0);
  EXPECT_EQ(svc_->sessions().DropAcknowledgedLogs(base::kHour, {}), 0);
  const int64_t status = svc_->statuses().StatusCount();
  EXPECT_EQ(svc_->sessions().DropAcknowledgedLogs(base::kHour, acked), 2);
  EXPECT_EQ(Messages().size(), 1u);
  // Dropping messages changes what a reader would see, so the status count moves on.
  EXPECT_GT(svc_->statuses().StatusCount(), status);
  EXPECT_EQ(svc_->sessions().DropAcknowledgedLogs(base::kHour, acked),
            0);  // nothing acknowledged is left
}

TEST_F(ServiceTest, RestartForNewSettingsNeedsAnIdleAgent) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  Submit(id, "slowly 20s busy");
  Await(id, [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kBusy; });
  // A person's shutdown settles a busy turn and then stops the run. A restart for new settings
  // must not cost the agent its work, so it is refused while a turn runs, before anything is
  // marked: the run is not stopped and the turn goes on.
  std::exception_ptr e = base::Thrown(
      [&] { ServicePeer::Shutdown(*svc_, ShutdownReq("r1"), "sessionopenrestartend", true); });
  EXPECT_EQ(KeyOf(e), "session.wait_until_agent_idle_before");
  EXPECT_EQ(base::As<fail::Error>(e)->Field(), "restart");
  EXPECT_FALSE(Runtime(id).Stopped);
  EXPECT_EQ(Turns()[0].State, model::TurnState::kRunning);  // not interrupted
}

TEST_F(ServiceTest, RestartForNewSettingsOfAnIdleAgentStopsItAsRestart) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string id = StartReady();
  api::ShutdownSessionResult r =
      ServicePeer::Shutdown(*svc_, ShutdownReq("r1"), "sessionopenrestartend", true);
  ASSERT_TRUE(r.Runtime);
  EXPECT_EQ(r.Runtime->StopIntent, "restart");
  EXPECT_EQ(r.ShutdownCount, 0);  // only the person's shutdown counts
}

// A run held at its folder-trust question has no process: stopping it ends it in the store.
TEST_F(ServiceTest, HeldRunsEndAtOnce) {
  StartLauncher();
  const std::string other = "se_00000000000000000000000000000002";
  AddSession();
  AddSession(other);
  NewService();
  auto hold = [&](const std::string& session, const std::string& rt_id) {
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = rt_id;
      rt.SessionID = session;
      rt.Generation = 1;
      // STARTING, no PID and an open folder-trust request: that combination is what the service
      // takes for a held run.
      rt.State = model::RuntimeState::kStarting;
      dal::InsertRuntime(tx, rt);
      tx.Exec("UPDATE session_session SET current_runtime_id = ?, generation = 1 WHERE id = ?",
              rt_id, session);
      model::Request q;
      q.ID = "rq_" + rt_id;
      q.SessionID = session;
      q.RuntimeID = rt_id;
      q.ExtID = "host:folder-trust";
      q.Kind = "folder_trust";
      q.Text = "trust?";
      q.State = model::RequestState::kOpen;
      dal::InsertRequest(tx, q);
    });
  };
  hold(kSession, "rt_h1");
  hold(other, "rt_h2");
  // The signal has to be taken before the shutdown. It is closed by the next change after the
  // call, so one taken later would be a new signal that this change does not touch.
  std::shared_ptr<base::Signal> changed = svc_->changes(kSession);
  api::ShutdownSessionResult r = svc_->runEngine().Shutdown(ShutdownReq("s1"));
  ASSERT_TRUE(r.Runtime);
  // With no process to wait for, the answer already says EXITED, and no launcher event will follow
  // to end the row later.
  EXPECT_EQ(r.Runtime->State, api::RuntimeState::EXITED);
  EXPECT_TRUE(changed->Notified());
  model::Runtime h1 = Runtime("rt_h1");
  EXPECT_EQ(h1.State, model::RuntimeState::kExited);
  EXPECT_EQ(h1.StopIntent, "shutdown");
  // A run with a process is merely marked here and stays live until the launcher ends it. A held
  // run has nobody to report its end, so it is ended in the store at once and its request expires.
  svc_->runEngine().HostStopping();
  model::Runtime h2 = Runtime("rt_h2");
  EXPECT_EQ(h2.State, model::RuntimeState::kExited);
  EXPECT_TRUE(h2.Stopped);
  EXPECT_EQ(h2.StopIntent, "host_exit");
  std::optional<model::Request> q;
  st_->Read([&](store::Tx& tx) { q = dal::Request(tx, other, "rq_rt_h2"); });
  EXPECT_EQ(q->State, model::RequestState::kExpired);
}

// With the host's Agent modes wired in, a run starts in its Agent's mode or is refused.
TEST_F(ServiceTest, AgentModeOfARun) {
  StartLauncher();
  struct Case {
    std::string name;
    std::string agent;
    std::string choice;
    std::string key;   // empty: starts
    std::string mode;  // the runtime's mode when it starts
  };
  // The session's own choice comes before its Agent's mode: planner asks for "plan", which the
  // harness does not offer, so it is refused, yet the same Agent starts once the session chooses
  // "bypass". Where the harness has modes, a session with no Agent is refused rather than started
  // in some default.
  std::vector<Case> cases = {
      {"no agent", "", "", "session.session_runs_no_agent_so", ""},
      {"agent gone", "gone", "", "session.agent_gone_from_device_make", ""},
      {"mode not offered", "planner", "", "session.harness_has_no_mode_which_2", ""},
      {"agent mode", "asker", "", "", "ask"},
      {"session choice", "planner", "bypass", "", "bypass"},
  };
  Options o = Opts();
  port::testing::FakeSessionAgents* agents = Keep<port::testing::FakeSessionAgents>();
  agents->modes = [](const std::string& agent) -> std::string {
    if (agent == "asker") return "ask";
    if (agent == "planner") return "plan";
    return "";
  };
  o.Agents = agents;
  svc_ = Service::New(st_.get(), o);
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "se_0000000000000000000000000000010" + std::to_string(n++);
    AddSession(id);
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET agent_name = ?, mode_choice = ? WHERE id = ?", c.agent,
              c.choice, id);
    });
    std::exception_ptr e;
    api::StartSessionResult r;
    e = base::Thrown([&] { r = svc_->runEngine().Start(StartReq("m" + id, id)); });
    if (c.key.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << base::TextOf(e);
      if (r.Runtime) {
        EXPECT_EQ(Runtime(r.Runtime->ID).Mode, c.mode) << c.name;
      }
    } else {
      EXPECT_EQ(KeyOf(e), c.key) << c.name;
    }
  }
}

TEST_F(ServiceTest, LineChannelSendGivesUpAtTheLauncherLimit) {
  StartLauncher();
  NewService();
  base::FakeTime caller(base::FromUnixMilli(1'800'000'000'000));
  std::shared_ptr<harness::LineChannel> ch =
      ServicePeer::Channel(*svc_, "rt_g", std::make_shared<Gate>());
  std::exception_ptr sent;
  // The gate is never opened, so the limit alone can end this send. It is measured on the clock
  // that the caller's context carries: moving that clock by ten seconds is enough, while the
  // service's own is left alone.
  std::thread t([&] { sent = base::Thrown([&] { ch->Send(base::Context().On(caller), "x"); }); });
  caller.AwaitSleepers(1);
  caller.Advance(10 * base::kSecond);  // the default launcher limit
  t.join();
  EXPECT_TRUE(base::Is(sent, harness::ErrAnswerNotDelivered));
  EXPECT_TRUE(base::Is(sent, base::ErrDeadlineExceeded));
}

TEST_F(ServiceTest, ProgramThatCannotStartFailsItsRuntime) {
  launcher::pipes::Options lo;
  lo.Harnesses["echo"] = launcher::pipes::Harness{{root_ + "/no-such-program"}, {}, {}, nullptr};
  launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(lo));
  AddSession();
  NewService();
  api::StartSessionResult r = svc_->runEngine().Start(StartReq("c1"));
  ASSERT_TRUE(r.Runtime);
  // A program that cannot be found is not an error of the start call. The launcher reports it as
  // an event, so the caller gets a runtime and learns of the failure from its row.
  EXPECT_EQ(r.Runtime->State, api::RuntimeState::STARTING);
  model::Runtime rt = Await(r.Runtime->ID, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  EXPECT_EQ(rt.EndReason, model::EndReason::kOther);
  EXPECT_TRUE(rt.Error && !rt.Error->empty());
  EXPECT_THAT(Log(), HasSubstr("run failed"));
}

// A resumed start tells the person when the run it replaces ended during a turn, and a fresh
// start of a session that said things before tells them the earlier conversation is gone.
TEST_F(ServiceTest, ResumedStartsWriteTheirNotes) {
  StartLauncher({"crash-on:crashme:3"});
  AddSession();
  NewService();
  const std::string first = StartReady("c1");
  Submit(first, "slowly 20s crashme");
  Await(first, [](const model::Runtime& rt) { return !rt.Live(); });
  ASSERT_TRUE(turn_ended_.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // Gives the session a conversation to go back to; without one the resumed start below would take
  // the other path, the one that says the context is lost.
  st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, kSession, "echo-conv"); });
  api::StartSessionRequest resume = StartReq("c2");
  resume.Resume = true;
  const std::string second = svc_->runEngine().Start(resume).Runtime->ID;
  // Read straight after the start, with no wait: the note is in the store by the time Start
  // returns.
  std::optional<model::Message> cut = Note(Messages(), "turn-interrupted");
  ASSERT_TRUE(cut);
  // The ext id names the run that was cut short and the RuntimeID the run that replaced it. With
  // the old run's id in it, the note is tied to that one interruption.
  EXPECT_EQ(cut->ExtID, "turn-interrupted:" + first);
  EXPECT_EQ(cut->RuntimeID, second);

  // Without a conversation to resume, a session that said things before hears it is gone.
  Await(second,
        [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kAtPrompt; });
  // The echo harness reports back the conversation it was asked to resume.
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(conversation, "echo-conv");
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  Await(second, [](const model::Runtime& rt) { return !rt.Live(); });
  st_->Commit([&](store::Tx& tx) {
    // Both halves are needed for the next note: no conversation left to resume, and a message in
    // the session that the person would expect the agent to remember.
    dal::ForgetHarnessConversation(tx, kSession);
    model::Message m;
    m.ID = "ms_said";
    m.SessionID = kSession;
    m.RuntimeID = first;
    m.ExtID = "said";
    m.Author = model::Author::kPerson;
    m.Text = "hello";
    m.Revision = 1;
    m.Seq = dal::NextSeq(tx, kSession);
    dal::InsertMessage(tx, m);
  });
  api::StartSessionRequest again = StartReq("c3");
  // Asking to resume with nothing to resume is not refused; the run starts fresh and the note
  // tells the person.
  again.Resume = true;
  const std::string third = svc_->runEngine().Start(again).Runtime->ID;
  std::optional<model::Message> lost = Note(Messages(), "context-lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->RuntimeID, third);
}

TEST_F(ServiceTest, ShutdownAcknowledgesARunThatEndedInError) {
  StartLauncher({"crash-on:crashme:3"});
  AddSession();
  NewService();
  const std::string id = StartReady();
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, kSession), api::SessionStatus::IDLE);
  Submit(id, "slowly 20s crashme");
  Await(id, [](const model::Runtime& rt) { return !rt.Live(); });
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, kSession), api::SessionStatus::ERROR);
  api::ShutdownSessionResult r = svc_->runEngine().Shutdown(ShutdownReq("s1"));
  // The run is already over, so there is none to report in the answer. The shutdown still marks
  // the ended row as stopped, and that is what takes the session out of ERROR.
  EXPECT_FALSE(r.Runtime);
  model::Runtime rt = Runtime(id);
  EXPECT_TRUE(rt.Stopped);
  EXPECT_EQ(rt.StopIntent, "shutdown");
  api::SessionStatus after = ServicePeer::Status(*svc_, *st_, kSession);
  EXPECT_TRUE(after == api::SessionStatus::IDLE || after == api::SessionStatus::READY);
}

// What the run is told of its folder's trust: a recording adapter stands in for the echo one,
// with the echo harness's modes or, modeless, with none (so that a session of no Agent starts).
class RecordingAdapter : public harness::echo::Adapter {
 public:
  harness::Features Features() override {
    harness::Features f = harness::echo::Adapter::Features();
    if (modeless) f.Modes.clear();
    return f;
  }
  std::shared_ptr<harness::Run> Open(const base::Context& ctx,
                                     const harness::RunSpec& spec) override {
    // Noted before the echo adapter is called, so a run that fails to open is recorded too. The
    // lists have no lock: the tests using them start their runs one after another.
    trusted.push_back(spec.Trusted);
    untitled.push_back(spec.Untitled);
    if (opening) opening();
    return harness::echo::Adapter::Open(ctx, spec);
  }
  std::vector<bool> trusted;
  std::vector<bool> untitled;
  std::function<void()> opening;  // called as each run opens
  bool modeless = false;
};

// Agent names stay put while a run starts on one: the start holds the Agent references from its
// first step to its last.
TEST_F(ServiceTest, AStartHoldsTheAgentReferences) {
  port::testing::FakeSessionAgents references(
      [](const std::string& name) -> std::shared_ptr<api::HostedAgent> {
        if (name != "mia") return nullptr;
        auto a = std::make_shared<api::HostedAgent>();
        a->Name = name;
        a->Harness = "echo";
        return a;
      });
  StartLauncher();
  auto recording = std::make_shared<RecordingAdapter>();
  // The registry is replaced before the service is built, so that the recording adapter answers
  // for "echo" from its first run on.
  adapters_ = harness::Adapters();
  adapters_.Register("echo", recording);
  // -1 means that no run opened, which a 0 would hide: 0 is what a run opened without the hold
  // would give.
  int held_at_open = -1;
  recording->opening = [&] { held_at_open = references.held.load(); };
  Options o = Opts();
  o.Agents = &references;
  svc_ = Service::New(st_.get(), o);
  AddSession();
  GiveAgent("mia");
  svc_->runEngine().Start(StartReq("s1"));
  EXPECT_EQ(held_at_open, 1);
  EXPECT_EQ(references.held.load(), 0) << "released on the way out";
  EXPECT_TRUE(base::Thrown([&] { svc_->runEngine().Start(StartReq("s2")); }))
      << "a second run refused";
  EXPECT_EQ(references.held.load(), 0) << "released on a refusal too";
  // The service's loops ask the references until it ends: it ends before they go.
  svc_.reset();
}

// A run hears whether its session still has the title the host gave it at creation, so the
// harness may name the conversation.
TEST_F(ServiceTest, ARunHearsWhetherItsSessionIsUntitled) {
  StartLauncher();
  auto recording = std::make_shared<RecordingAdapter>();
  adapters_ = harness::Adapters();
  adapters_.Register("echo", recording);
  NewService();
  const std::string named = "se_00000000000000000000000000000301";
  const std::string untitled = "se_00000000000000000000000000000302";
  AddSession(named);
  AddSession(untitled);
  st_->Commit([&](store::Tx& tx) {
    model::Session s = *dal::GetSession(tx, untitled);
    // A session has no title of its own while its title equals the one made from its harness and
    // creation time. Setting exactly that title here is what makes this session count as untitled.
    s.Title = DefaultTitle(s.Harness, s.CreatedAt);
    dal::UpdateSession(tx, s);
  });
  svc_->runEngine().Start(StartReq("n1", named));
  svc_->runEngine().Start(StartReq("u1", untitled));
  EXPECT_EQ(recording->untitled, (std::vector<bool>{false, true}));
}

TEST_F(ServiceTest, FolderTrustOfARun) {
  StartLauncher();
  auto recording = std::make_shared<RecordingAdapter>();
  adapters_ = harness::Adapters();
  recording->modeless = true;  // no Agent mode to check: the session of no Agent starts too
  adapters_.Register("echo", recording);
  Options o = Opts();
  port::testing::FakeSessionAgents* agents = Keep<port::testing::FakeSessionAgents>();
  agents->trusts = [](const std::string& agent) -> bool {
    // An Agent that cannot be read is neither trusted nor distrusted: the start is refused, so a
    // passing read error does not decide the folder's trust for the run.
    if (agent == "broken") throw base::Error("agents cannot be read");
    return agent == "trusting";
  };
  o.Agents = agents;
  svc_ = Service::New(st_.get(), o);
  struct Case {
    std::string agent;
    bool chosen;
    std::string key;
    bool trusted;
  };
  // The Agent's trust covers its own folder. The same trusting Agent gives true where the session
  // took that folder and false where another was chosen for it; a session of no Agent is told that
  // its folder is trusted.
  std::vector<Case> cases = {
      {"", false, "", true},  // no Agent
      {"trusting", false, "", true},
      {"trusting", true, "", false},  // a folder chosen outside the Agent's
      {"wary", false, "", false},
      {"broken", false, "session.could_not_read_whether_session", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "se_0000000000000000000000000000020" + std::to_string(n++);
    AddSession(id);
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET agent_name = ?, folder_chosen = ? WHERE id = ?", c.agent,
              c.chosen, id);
    });
    recording->trusted.clear();
    std::exception_ptr e = base::Thrown([&] { svc_->runEngine().Start(StartReq("t" + id, id)); });
    if (!c.key.empty()) {
      EXPECT_EQ(KeyOf(e), c.key);
      continue;
    }
    EXPECT_FALSE(e) << base::TextOf(e);
    EXPECT_EQ(recording->trusted, std::vector<bool>{c.trusted}) << c.agent << " " << c.chosen;
  }
}

TEST(Texts, Hash8AndExitReason) {
  EXPECT_EQ(Hash8({"a", "b"}).size(), 16u);
  // The borders between the parts count, so "a" and "b" do not hash like "ab". Joining the parts
  // before hashing would make different lists share one key.
  EXPECT_NE(Hash8({"a", "b"}), Hash8({"ab"}));
  // The last line is looked for from the end, passing over blank lines, a bracketed tag and a
  // runtime's version banner, because none of these tells why the program ended.
  EXPECT_EQ(LastLine("real message\nNode.js v20.1.0\n[mcp:start_up]\n\n"), "real message");
  EXPECT_EQ(ExitReason("echo", 3, true, "", "real message\nBun v1.2\n", ""),
            "echo exited with code 3 before it started: real message");
  // Error output is quoted for a program that ended before it had started; here the run had
  // started, so "ignored" is left out. In the next case the fourth argument is given: its spaces
  // are trimmed and folded, and it is used rather than the "x".
  EXPECT_EQ(ExitReason("echo", 1, false, "", "ignored", ""), "echo exited with code 1");
  EXPECT_EQ(ExitReason("echo", 1, false, " turn  broke ", "", "x"),
            "echo exited with code 1: turn broke");
}

}  // namespace
}  // namespace quav::session::service
