// Run failures, exits and host notes: the exit texts, the failure kept for the exit, the notes by
// end reason, the unreachable timer on a fake clock, the context-lost note and model names.
#include <fmt/core.h>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {

// Gives the tests a way into the inner steps of the service. The methods only forward their
// arguments, so what a test sees is the service's own behaviour.
class FailuresPeer {
 public:
  static void Exited(Service& s, store::Tx& tx, model::Runtime& rt,
                     const std::optional<launcher::ErrorTail>& tail, const model::Session& ss) {
    ServicePeer::Exited(s, tx, rt, tail, ss);
  }
  static bool LeaveToExit(Service& s, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                          const harness::Observation& o) {
    return s.conversation().leaveToExit(rt, run, o);
  }
  // Blocks the calling thread until the wait ends, so on a fake clock it needs a thread of its
  // own.
  static void AwaitExit(Service& s, const std::string& id) { s.conversation().awaitExit(id); }
  static void Apply(Service& s, const std::string& id, const std::vector<harness::Observation>& b) {
    s.conversation().apply(id, b);
  }
  // A copy of the parts of a HostNote that the tests compare, with the actions as JSON text so
  // that they can be matched with a literal.
  struct Note {
    std::string ext, kind, ref, text, actions;
    std::map<std::string, std::string> args;
  };
  static Note SignIn(Service& s, store::Tx& tx, const model::Runtime& rt,
                     const std::shared_ptr<LiveRun>& run, const std::string& reason) {
    HostNote n = s.conversation().signInNote(tx, rt, run, reason);
    // No actions give an empty string and not the JSON of an empty list.
    return Note{n.ext, n.kind, n.ref, n.text, n.actions.empty() ? "" : model::JSONText(n.actions),
                n.args};
  }
  static void Activity(Service& s, store::Tx& tx, const model::Runtime& rt,
                       const std::shared_ptr<LiveRun>& run, base::Time at,
                       const harness::Observation& o) {
    s.conversation().activityNotes(tx, rt, run, at, o);
  }
  static void Continued(Service& s, store::Tx& tx, const model::Runtime& rt,
                        const std::shared_ptr<LiveRun>& run, const std::string& conv) {
    // The time is the service's clock, which is the fake one in these tests.
    s.conversation().continued(tx, rt, run, conv, s.now());
  }
  static void ContextLost(Service& s, store::Tx& tx, const model::Runtime& rt) {
    s.conversation().contextLost(tx, s.now(), rt);
  }
};

namespace {

// Runs the service on a clock that moves only when a test advances it, so limits of minutes pass
// at once. SetUpRun may be called several times in one test; each call leaves the earlier sessions
// in place and points session_, runtime_ and run_ at the new ones.
class FailuresTest : public ServiceTest {
 protected:
  // A start away from the default time, which LiveRun reads as no unreachable mark.
  FailuresTest() : clock_(base::FromUnixMilli(1'800'000'000'000)) {}

  // A service on the fake clock (the first time), a new session with a READY runtime and, when
  // asked, its live run.
  void SetUpRun(bool live, bool stopped = false) {
    // Numbers the IDs, padded with zeros to 32 digits, so each case of a table has a session of
    // its own.
    ++n_;
    session_ = fmt::format("se_{:032}", n_);
    runtime_ = fmt::format("rt_{:032}", n_);
    if (!svc_) {
      StartLauncher();
      NewService(&clock_);  // before the runtimes, which its recovery would end
    }
    AddSession(session_);
    kept_.push_back(Keep(session_));  // no linger countdown sleeps on the clock
    AddCurrentRuntime(session_, runtime_, stopped);
    // run_ is not touched on this path, so a test without a live run must not rely on it.
    if (!live) return;
    run_ = std::make_shared<LiveRun>();
    run_->runtimeID = runtime_;
    run_->session = session_;
    run_->harness = "echo";
    run_->run = std::make_shared<QueuedRun>();
    // Makes the run the one found for this runtime; stillUnreachable and exited look it up that
    // way.
    ServicePeer::Adopt(*svc_, runtime_, run_);
  }
  // Loads the runtime, lets f change it and stores it in the same transaction. This stands in for
  // the caller of exited(), which changes the row only in memory.
  void InTx(const std::function<void(store::Tx&, model::Runtime&)>& f) {
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt = *dal::GetRuntime(tx, runtime_);
      f(tx, rt);
      dal::UpdateRuntime(tx, rt);
    });
  }
  // Returns each note of the kind, so a check on the size also catches a second one.
  std::vector<model::Message> Notes(const std::string& kind) {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages(session_)) {
      if (m.HostKind == kind) out.push_back(m);
    }
    return out;
  }
  harness::Observation Obs(harness::ObservationKind kind) {
    harness::Observation o;
    // Observations are numbered in the order in which a test makes them.
    o.Seq = ++seq_;
    o.Kind = kind;
    return o;
  }

  base::FakeTime clock_;
  int n_ = 0;
  // Starts as the fixture's common session, for tests that do not call SetUpRun.
  std::string session_ = kSession, runtime_;
  std::shared_ptr<LiveRun> run_;
  int64_t seq_ = 0;
  // Held until the fixture goes, so what Keep set up for each session lasts through the whole
  // test.
  std::vector<std::function<void()>> kept_;
};

// Checks the order of the causes and the choice of the stderr line, without a service.
TEST(ExitTextTest, ReasonAndLastLine) {
  struct Case {
    const char* name;
    bool silent;
    // The three possible causes, in the order in which ExitReason tries them.
    std::string turn_error, stderr_text, failure, want;
  };
  // In the first case the walk from the end passes the empty piece, the tag line, the Node.js
  // banner and the blank line, and stops at "real message" before it reaches "warming up". In the
  // last, "Node.js v" has no digit after it, so it is itself the message.
  const std::vector<Case> cases = {
      {"silent tail: the real message above a banner and a tag line", true, "",
       "warming up\nreal message\n\nNode.js v20.11.1\n[hook-runner:on_exit] bye\n", "",
       "echo exited with code 3 before it started: real message"},
      {"silent tail of banners only: the turn error", true, "turn broke", "Bun v1.1.0\n[a:b]\n  \n",
       "", "echo exited with code 3 before it started: turn broke"},
      {"tail not silent: its text is not read", false, "", "real message\n", "",
       "echo exited with code 3"},
      {"the failure after a blank turn error", false, " \t", "", "  auth lost \n",
       "echo exited with code 3: auth lost"},
      {"control characters fold to one line", false, "line one\n\tline two", "", "",
       "echo exited with code 3: line one line two"},
      {"a bracket that is no tag is a message", true, "", "[Error: x]\nNode.js v", "",
       "echo exited with code 3 before it started: Node.js v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitReason("echo", 3, c.silent, c.turn_error, c.stderr_text, c.failure), c.want)
        << c.name;
  }
  // Long enough to pass the length limit of one line, so the end must show the mark of a cut.
  const std::string long_error(400, 'x');
  const std::string cut = ExitReason("echo", 1, false, long_error, "", "");
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  // Empty text takes the path where end is 0 from the start.
  EXPECT_EQ(LastLine(""), "");
  EXPECT_EQ(LastLine("only\n[x:y]\n"), "only");
}

// Pairs that differ by case, outer space or script. An empty name is tried on either side, as
// SameModel itself tests only the first for it.
TEST(SameModelTest, TrimmedAndCaseFolded) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {"", "model", false},
      {"Model-X", "model-x", true},
      {"  model-x\t", "MODEL-X ", true},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ΛΟΓΟΣ", "λογος", true},      // the final sigma folds as the other one
      {"Straße", "STRASSE", false},  // simple folding keeps ß one letter
      {"model-x", "model-y", false},
      {"model", "", false},
  };
  // The pair is printed on failure, since these cases have no names.
  for (const Case& c : cases) EXPECT_EQ(SameModel(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// The exit event of the process, with and without a kept failure.
TEST_F(FailuresTest, ExitDecidesStateErrorAndNote) {
  // One exit each, with what goes in first and what must be on the row and in the session
  // afterwards.
  struct Case {
    const char* name;
    int code;
    bool silent;
    std::string stderr_text;
    std::optional<std::string> turn_error;  // a FAILED latest turn with this error
    // Unset means that no failure is kept at all, which differs from a kept failure whose reason
    // is EndUnset.
    std::optional<harness::EndReason> failure;
    model::RuntimeState state;
    // Unset means that the row must have no error, not an empty one.
    std::optional<std::string> error;
    model::EndReason reason;
    std::string note;  // the host note kind written, if any
  };
  // The pair at code 0 shows what the kept failure changes: without it the runtime stays EXITED
  // with no error, with it the runtime is FAILED and gets a sign-in note.
  const std::vector<Case> cases = {
      {"exit 0 without a failure", 0, false, "", std::nullopt, std::nullopt,
       model::RuntimeState::kExited, std::nullopt, model::EndReason::kUnknown, ""},
      {"silent exit with a message above banners", 3, true,
       "oops\nreal message\nNode.js v22.3.0\n[boot-log:exit_code] 3\n", std::nullopt, std::nullopt,
       model::RuntimeState::kExited, "echo exited with code 3 before it started: real message",
       model::EndReason::kOther, ""},
      {"interrupted latest turn is no cause", 2, false, "ignored\n", "interrupted", std::nullopt,
       model::RuntimeState::kExited, "echo exited with code 2", model::EndReason::kOther, ""},
      {"failed latest turn names the cause", 2, false, "", "tool crashed", std::nullopt,
       model::RuntimeState::kExited, "echo exited with code 2: tool crashed",
       model::EndReason::kOther, ""},
      {"kept failure with its end reason, even at code 0", 0, false, "", std::nullopt,
       harness::EndSignedOut, model::RuntimeState::kFailed, "echo exited with code 0: auth lost",
       model::EndReason::kSignedOut, "sign-in"},
      {"kept failure of no known reason", 1, false, "", std::nullopt, harness::EndUnset,
       model::RuntimeState::kFailed, "echo exited with code 1: auth lost", model::EndReason::kOther,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so the count of messages below starts at zero.
    SetUpRun(true);
    if (c.turn_error) {
      st_->Commit([&](store::Tx& tx) {
        model::Turn t;
        t.ID = "tu_" + std::to_string(n_);
        t.SessionID = session_;
        t.RuntimeID = runtime_;
        t.ExtID = "t1";
        // Both turn cases are stored as FAILED, so only the text "interrupted" keeps that one from
        // being named as the cause.
        t.State = model::TurnState::kFailed;
        t.Error = *c.turn_error;
        t.Seq = dal::NextSeq(tx, session_);
        dal::InsertTurn(tx, t);
      });
    }
    if (c.failure) {
      // Puts the failure straight into the run, as leaveToExit would, so that the exit is tested
      // alone.
      std::lock_guard lock(run_->stateMu);
      harness::Observation f;
      f.Kind = harness::KindRuntimeFailed;
      f.Error = "auth lost";
      f.End = *c.failure;
      run_->failure = f;
    }
    launcher::ErrorTail tail;
    tail.Silent = c.silent;
    tail.Text = c.stderr_text;
    tail.Exited = true;
    InTx([&](store::Tx& tx, model::Runtime& rt) {
      // The state is EXITED before the call, so a FAILED afterwards can only come from exited().
      rt.State = model::RuntimeState::kExited;
      rt.ExitCode = c.code;
      std::optional<model::Session> s = dal::GetSession(tx, session_);
      FailuresPeer::Exited(*svc_, tx, rt, tail, *s);
    });
    model::Runtime rt = Runtime(runtime_);
    EXPECT_EQ(rt.State, c.state);
    EXPECT_EQ(rt.Error, c.error);
    EXPECT_EQ(rt.EndReason, c.reason);
    std::vector<model::Message> ms = Messages(session_);
    if (c.note.empty()) {
      EXPECT_TRUE(ms.empty());
    } else {
      ASSERT_EQ(ms.size(), 1u);
      EXPECT_EQ(ms[0].HostKind, c.note);
      // The note belongs to the run, as exited() passes no turn.
      EXPECT_EQ(ms[0].TurnID, "");
    }
  }
}

// A stopped runtime keeps the first failure for the exit, and the exit tells none of it.
TEST_F(FailuresTest, FailureOfAStoppedRuntimeLeavesNoTrace) {
  SetUpRun(true, /*stopped=*/true);
  harness::Observation first = Obs(harness::KindRuntimeFailed);
  first.Error = "first";
  first.End = harness::EndCredentials;
  // Goes through the whole path of a batch; the runtime is stopped, so the failure is kept and not
  // told.
  FailuresPeer::Apply(*svc_, runtime_, {first});
  harness::Observation second = Obs(harness::KindRuntimeFailed);
  second.Error = "second";
  // True because of the stop alone, with no process behind this runtime. The second failure is
  // accepted but does not replace the first.
  EXPECT_TRUE(FailuresPeer::LeaveToExit(*svc_, Runtime(runtime_), run_, second));
  {
    std::lock_guard lock(run_->stateMu);
    ASSERT_TRUE(run_->failure);
    EXPECT_EQ(run_->failure->Error, "first");
  }
  // Keeping a failure changes nothing on the row; that is left to the exit.
  EXPECT_EQ(Runtime(runtime_).State, model::RuntimeState::kReady);
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    rt.State = model::RuntimeState::kExited;
    rt.ExitCode = 1;
    std::optional<model::Session> s = dal::GetSession(tx, session_);
    // Code 1, a live run and a kept failure would together make a bad end, so only the stopped
    // flag explains the empty result below.
    FailuresPeer::Exited(*svc_, tx, rt, std::nullopt, *s);
  });
  model::Runtime rt = Runtime(runtime_);
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_FALSE(rt.Error);
  EXPECT_EQ(rt.EndReason, model::EndReason::kUnknown);
  EXPECT_TRUE(Messages(session_).empty());
}

// A run-failed report after the process ended is kept for the exit, which tells it with the
// failure's end reason; a second report does not replace the first.
TEST_F(FailuresTest, RunFailedAfterTheProcessEndedIsToldByTheExit) {
  SetUpRun(true);
  launcher::StartSpec spec;
  spec.RuntimeID = runtime_;
  spec.SessionID = session_;
  spec.Generation = 1;
  spec.Harness = "echo";
  spec.WorkingDir = root_;
  // A limit in real time, so a process that hangs fails the test and does not block it.
  const base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  launcher_->Start(limit, spec);
  launcher::EventQueue q = launcher_->Events(limit, runtime_);
  // Ends the process through the launcher, not through the service: the row is not marked as
  // stopped, so the exit may still tell the failure.
  launcher_->Stop(limit, runtime_);
  std::optional<launcher::Event> exit;
  // Skips the other events; if the limit passes first, exit stays empty and the assertion below
  // ends the test.
  while (std::optional<launcher::Event> e = q->Pop(limit)) {
    if (e->Kind == launcher::EventKind::EventExited) {
      exit = e;
      break;
    }
  }
  ASSERT_TRUE(exit);
  harness::Observation first = Obs(harness::KindRuntimeFailed);
  first.Error = "the provider refused the key";
  first.End = harness::EndCredentials;
  harness::Observation second = Obs(harness::KindRuntimeFailed);
  second.Error = "later";
  second.End = harness::EndOther;
  // Two separate batches, so the second meets a failure that is already kept.
  FailuresPeer::Apply(*svc_, runtime_, {first});
  FailuresPeer::Apply(*svc_, runtime_, {second});
  // Until the exit is handled, neither the row nor the session shows anything.
  EXPECT_EQ(Runtime(runtime_).State, model::RuntimeState::kReady);
  EXPECT_TRUE(Messages(session_).empty());
  // The real tail of the ended process, read through the optional interface of the launcher.
  std::optional<launcher::ErrorTail> tail =
      dynamic_cast<launcher::ErrorOutputReader*>(launcher_.get())->ErrorOutput(limit, runtime_);
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    rt.State = model::RuntimeState::kExited;
    rt.ExitCode = exit->ExitCode;
    std::optional<model::Session> s = dal::GetSession(tx, session_);
    FailuresPeer::Exited(*svc_, tx, rt, tail, *s);
  });
  model::Runtime rt = Runtime(runtime_);
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  // The reason of the first report; the second one's EndOther has left no trace.
  EXPECT_EQ(rt.EndReason, model::EndReason::kCredentials);
  // It never wrote a line, and the kept failure is the only cause there is.
  EXPECT_EQ(rt.Error,
            fmt::format("echo exited with code {} before it started: the provider refused the key",
                        exit->ExitCode));
  std::vector<model::Message> notes = Notes("sign-in");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ExtID, "obs:sign-in:credentials");
}

// A run-failed report while the process still runs waits the exit limit on the service's clock,
// then fails the runtime at once with its end reason and note.
TEST_F(FailuresTest, RunFailedWhileTheProcessRunsWaitsThenFailsAtOnce) {
  StartLauncher();
  AddSession();
  NewService(&clock_);
  std::function<void()> kept = Keep(kSession);
  const std::string id = StartReady();
  // Atomic, because this thread reads it while the other may write it.
  std::atomic<bool> waited{false};
  std::thread wait([&] {
    FailuresPeer::AwaitExit(*svc_, id);
    waited = true;
  });
  // Waits until the other thread sleeps on the clock. Advancing earlier would move the time before
  // its deadline was set, and it would then wait for a step that never comes.
  clock_.AwaitSleepers(1);
  EXPECT_FALSE(waited);
  // Moves the clock in one step of 500 ms, well past the 20 ms between two questions and up to the
  // limit, so the wait gives up although the process still runs.
  clock_.Advance(500 * base::kMillisecond);
  wait.join();
  EXPECT_TRUE(waited);

  harness::Observation failed;
  failed.Seq = 1'000'000;
  failed.Kind = harness::KindRuntimeFailed;
  failed.Error = "the context window is full";
  failed.End = harness::EndContextFull;
  // The batch with the failure goes through the same wait, so it too needs its own thread and a
  // push of the clock.
  std::thread apply([&] { FailuresPeer::Apply(*svc_, id, {failed}); });
  clock_.AwaitSleepers(1);
  clock_.Advance(500 * base::kMillisecond);
  apply.join();
  model::Runtime rt = Runtime(id);
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  // The failure's own text, without "exited with code": no exit was seen.
  EXPECT_EQ(rt.Error, "the context window is full");
  EXPECT_EQ(rt.EndReason, model::EndReason::kContextFull);
  std::vector<model::Message> notes = Notes("context-full");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "The context window is full: compact it to go on.");
  EXPECT_EQ(notes[0].Actions, R"([{"kind":"compact"}])");
  // The note with the action stands instead of a general one about a failed turn.
  EXPECT_TRUE(Notes("turn-failed").empty());
  std::optional<diag::Diagnostics::Snapshot> d = ServicePeer::Diag(*svc_, kSession, id);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Events.empty());
  EXPECT_EQ(d->Events.back().Kind, "exit");
  // The diagnostics record this end as an exit event as well, in words that say the run failed.
  EXPECT_EQ(d->Events.back().Text, "the run failed: the context window is full");
}

// Compares the whole note for each reason, with and without a live run.
TEST_F(FailuresTest, SignInNotesByReason) {
  SetUpRun(true);
  struct Case {
    std::string reason;
    // False passes no run, so the name "echo" must come from the stored session.
    bool run;
    // Where the run has a program, its full path is what the text tells the person to run; an
    // empty one falls back to the name.
    std::string program;
    std::string ext, text, actions;
  };
  const std::vector<Case> cases = {
      {"signed_out", true, "/opt/echo/bin/echo-cli", "obs:sign-in:signed_out",
       "Echo is not signed in. Open a terminal in this session's folder, run "
       "/opt/echo/bin/echo-cli and sign in there, then come back.",
       R"([{"kind":"open_terminal"},{"kind":"use_api_key"},{"kind":"start"}])"},
      {"signed_out", false, "", "obs:sign-in:signed_out",
       "Echo is not signed in. Open a terminal in this session's folder, run echo and sign in "
       "there, then come back.",
       R"([{"kind":"open_terminal"},{"kind":"use_api_key"},{"kind":"start"}])"},
      {"credentials", true, "", "obs:sign-in:credentials",
       "The gateway or provider refused the credentials in echo's own settings. This is not a "
       "sign-in: check the key or token there.",
       R"([{"kind":"use_api_key"},{"kind":"start"}])"},
      {"unreachable", false, "", "obs:sign-in:unreachable",
       "Echo cannot reach the gateway or provider. Check the network, and the address in its "
       "settings.",
       ""},
  };
  for (const Case& c : cases) {
    run_->program = c.program;
    InTx([&](store::Tx& tx, model::Runtime& rt) {
      FailuresPeer::Note n = FailuresPeer::SignIn(*svc_, tx, rt, c.run ? run_ : nullptr, c.reason);
      EXPECT_EQ(n.ext, c.ext) << c.reason;
      EXPECT_EQ(n.kind, "sign-in");
      EXPECT_EQ(n.ref, "echo");
      // The whole map is compared, so an extra argument would fail as well.
      EXPECT_EQ(n.args, (std::map<std::string, std::string>{{"reason", c.reason}}));
      EXPECT_EQ(n.text, c.text);
      // Empty for the unreachable note, which offers nothing to press.
      EXPECT_EQ(n.actions, c.actions) << c.reason;
    });
  }
}

// A turn ending on a missing model names the model that was asked for last.
TEST_F(FailuresTest, ModelUnavailableNamesTheFallbackOrTheLiveModel) {
  // The live model is "live-model" at the start of each case, and a fallback is always set before
  // the settings report.
  struct Case {
    const char* name;
    std::string fallback;
    std::string settings;  // a settings report's model, which becomes the live model
    std::string want;
  };
  const std::vector<Case> cases = {
      {"after a fallback", "safe-model", "",
       "The model safe-model is not available here: "
       "choose another."},
      {"after a settings change", "safe-model", "other-model",
       "The model other-model is not available here: choose another."},
      {"a settings report of the same model keeps the fallback", "safe-model", " LIVE-model",
       "The model safe-model is not available here: choose another."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpRun(true);
    {
      std::lock_guard lock(run_->stateMu);
      run_->live.Model = "live-model";
    }
    // From here missingModel() gives the fallback, until setModel sees a different model.
    run_->fellBack(c.fallback);
    if (!c.settings.empty()) {
      // Called before live.Model changes, as it compares the new name with the old. " LIVE-model"
      // is the same once trimmed and folded, so that case keeps "safe-model".
      run_->setModel(c.settings);
      if (!SameModel(c.settings, "live-model")) {
        std::lock_guard lock(run_->stateMu);
        // setModel does not store the name, so the test does it.
        run_->live.Model = c.settings;
      }
    }
    harness::Observation opened = Obs(harness::KindTurnOpened);
    opened.TurnID = "t1";
    harness::Observation failed = Obs(harness::KindTurnFailed);
    failed.TurnID = "t1";
    failed.Error = "no such model";
    failed.End = harness::EndModel;
    // The turn is opened in the same batch, so the failure has a turn to belong to and the note
    // can carry its ID.
    FailuresPeer::Apply(*svc_, runtime_, {opened, failed});
    std::vector<model::Message> notes = Notes("model-unavailable");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Text, c.want);
    EXPECT_EQ(notes[0].Actions, R"([{"kind":"set_model"}])");
    EXPECT_FALSE(notes[0].TurnID.empty());
    EXPECT_TRUE(Notes("turn-failed").empty());
  }
}

// The unreachable note comes only after the limit, once, however many times it is written.
TEST_F(FailuresTest, UnreachableNoteAfterTheLimitOnlyAndOnce) {
  SetUpRun(true);
  harness::Observation waiting = Obs(harness::KindActivity);
  waiting.Activity = harness::ActivityWaitingNetwork;
  waiting.TurnID = "t1";
  // The first report only sets the mark and starts the timer; no time has passed since the mark,
  // so it writes no note.
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    FailuresPeer::Activity(*svc_, tx, rt, run_, clock_.Now(), waiting);
  });
  clock_.AwaitSleepers(1);  // the timer
  // The agent answers within the limit: the mark clears and the timer is stopped.
  harness::Observation said = Obs(harness::KindMessage);
  said.MessageID = "m1";
  said.Text = "back again";
  // Any message from the agent proves that it was reached, without a separate report that the
  // network is back.
  FailuresPeer::Apply(*svc_, runtime_, {said});
  {
    std::lock_guard lock(run_->stateMu);
    EXPECT_EQ(run_->unreachable, base::Time{});
    EXPECT_FALSE(run_->unreachableTimer);
  }
  // Ten seconds past the default limit of 120 s: a timer that was still running would write its
  // note now.
  clock_.Advance(130 * base::kSecond);
  EXPECT_TRUE(Notes("sign-in").empty());

  // Unreachable again, for longer: the timer writes the note.
  const base::Time since = clock_.Now();
  // The other way into the unreachable branch: a retry that gives unreachable as its reason, where
  // the first report was a wait for the network.
  harness::Observation retrying = Obs(harness::KindActivity);
  retrying.Activity = harness::ActivityRetrying;
  retrying.End = harness::EndUnreachable;
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    FailuresPeer::Activity(*svc_, tx, rt, run_, since, retrying);
  });
  // Taken before the clock moves, so the change cannot slip by between the advance and the wait.
  std::shared_ptr<base::Signal> changed = svc_->changes(session_);
  clock_.AwaitSleepers(1);
  // One second short of the limit; the next step reaches exactly 120 s, which is enough.
  clock_.Advance(119 * base::kSecond);
  EXPECT_TRUE(Notes("sign-in").empty());
  clock_.Advance(1 * base::kSecond);
  // The note is written on the timer's own thread, so the test waits for the session's change, in
  // real time, before it reads.
  ASSERT_TRUE(changed->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  std::vector<model::Message> notes = Notes("sign-in");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ExtID, "obs:sign-in:unreachable");
  // A later report past the limit writes the same note over, not a second one.
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    // The clock itself stands at 120 s; the report carries a time 150 s after the mark, so
    // activityNotes writes the note itself and not the timer.
    FailuresPeer::Activity(*svc_, tx, rt, run_, since + 150 * base::kSecond, waiting);
  });
  notes = Notes("sign-in");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text,
            "Echo cannot reach the gateway or provider. Check the network, and the address in its "
            "settings.");
}

// Credentials refused while retrying: the note at once, and the unreachable mark cleared.
TEST_F(FailuresTest, CredentialsRetryWritesItsNoteAndClearsTheMark) {
  // Both reports have the same time, so the note cannot come from the limit having passed.
  SetUpRun(true);
  harness::Observation waiting = Obs(harness::KindActivity);
  waiting.Activity = harness::ActivityWaitingNetwork;
  harness::Observation refused = Obs(harness::KindActivity);
  refused.Activity = harness::ActivityRetrying;
  refused.End = harness::EndCredentials;
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    FailuresPeer::Activity(*svc_, tx, rt, run_, clock_.Now(), waiting);
    // A refusal means that the provider did answer, so this call clears the mark that the one
    // before it had set.
    FailuresPeer::Activity(*svc_, tx, rt, run_, clock_.Now(), refused);
  });
  {
    std::lock_guard lock(run_->stateMu);
    EXPECT_EQ(run_->unreachable, base::Time{});
  }
  std::vector<model::Message> notes = Notes("sign-in");
  ASSERT_EQ(notes.size(), 1u);
  // Its key differs from that of the unreachable note, so the one note found is surely the right
  // kind.
  EXPECT_EQ(notes[0].ExtID, "obs:sign-in:credentials");
}

// Calls contextLost directly first, then reaches it through continued() with different
// conversation names.
TEST_F(FailuresTest, ContextLostOnceAndOnlyAfterAnEarlierConversation) {
  SetUpRun(true);
  // No earlier conversation: nothing.
  InTx([&](store::Tx& tx, model::Runtime& rt) { FailuresPeer::ContextLost(*svc_, tx, rt); });
  EXPECT_TRUE(Messages(session_).empty());
  // Adds an ended runtime with a final message from the person: something was now said before the
  // present runtime.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime old;
    old.ID = "rt_old";
    old.SessionID = session_;
    old.State = model::RuntimeState::kExited;
    dal::InsertRuntime(tx, old);
    model::Message m;
    m.ID = "ms_old";
    m.SessionID = session_;
    m.RuntimeID = "rt_old";
    m.ExtID = "old";
    m.Author = model::Author::kPerson;
    m.Text = "hello";
    m.Final = true;
    m.Revision = 1;
    m.Seq = dal::NextSeq(tx, session_);
    dal::InsertMessage(tx, m);
  });
  // The conversation that the run was asked to resume; the first report takes it out.
  run_->resumes = "conv-a";
  struct Step {
    std::string reported;
    size_t notes;
  };
  // The first report decides; later ones are not compared.
  for (const Step& s : std::vector<Step>{{"conv-b", 1}, {"conv-c", 1}}) {
    InTx([&](store::Tx& tx, model::Runtime& rt) {
      FailuresPeer::Continued(*svc_, tx, rt, run_, s.reported);
    });
    EXPECT_EQ(Notes("context-lost").size(), s.notes) << s.reported;
  }
  EXPECT_TRUE(run_->start);
  // A run that resumed what it was asked to resume says nothing.
  run_->start = false;
  run_->resumes = "conv-d";
  InTx([&](store::Tx& tx, model::Runtime& rt) {
    FailuresPeer::Continued(*svc_, tx, rt, run_, "conv-d");
  });
  EXPECT_FALSE(run_->start);
  // Still the one from the first step.
  EXPECT_EQ(Notes("context-lost").size(), 1u);
}

// Follows one run through an answer by another model, two changes of the live model and a
// fallback; each check builds on the state left by those before it.
TEST_F(FailuresTest, ModelBookkeeping) {
  SetUpRun(true);
  {
    std::lock_guard lock(run_->stateMu);
    run_->live.Model = "Big-Model";
  }
  // Recorded while "Big-Model" is live; that is the name against which refusedOn() compares later.
  run_->answered("small-model", "t1");
  EXPECT_EQ(run_->turnModel("t1"), "small-model");
  // The answer counts for its own turn only; another turn, or none, gives the live model.
  EXPECT_EQ(run_->turnModel("t2"), "Big-Model");
  EXPECT_EQ(run_->turnModel(""), "Big-Model");
  EXPECT_EQ(run_->refusedOn().AnsweredBy, "small-model");
  {
    std::lock_guard lock(run_->stateMu);
    run_->live.Model = " big-model ";  // the same model, told again
  }
  // The texts differ, but trimmed and folded they are the same model, so the answer still stands.
  EXPECT_EQ(run_->refusedOn().AnsweredBy, "small-model");
  {
    std::lock_guard lock(run_->stateMu);
    run_->live.Model = "another";
  }
  // With a truly different model the earlier answer says nothing about the present one.
  EXPECT_EQ(run_->refusedOn().AnsweredBy, "");
  // No fallback is set yet, so the live model is named.
  EXPECT_EQ(run_->missingModel(), "another");
  run_->fellBack("safe");
  // An empty name is no news about the model, so the fallback must survive it.
  run_->setModel("");
  EXPECT_EQ(run_->missingModel(), "safe");
}

}  // namespace
}  // namespace quav::session::service
