/*
 * Drives the launcher against a real child program, FAKE_HARNESS, whose arguments are small steps
 * run in order, such as "exit:3", "lines:5000" or "hang". A typical test starts a run, takes its
 * events or lines until the queue closes, and then checks exit codes, texts and refusals. The
 * closing of the events is the usual sign that a run is over, so checks that need a finished run
 * drain them first. Graces and launcher deadlines pass on a fake clock that the tests move by
 * hand. The last tests check the building of the child's environment and the settings module
 * without starting a run.
 */
#include "app/module/session/launcher/pipes/pipes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/groups.h"
#include "app/internal/platform/process.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/temp_dir.h"

namespace quav::session::launcher::pipes {
namespace {

using namespace std::chrono_literals;

// Not put on the fake clock, unlike After below: it only keeps a broken test from hanging and adds
// no sleeper to the counts that AwaitSleepers waits for.
base::Context Within(std::chrono::milliseconds d) { return base::Context().WithTimeout(d); }

// Every event until the queue closes (or 30 s pass).
std::vector<Event> AllEvents(const EventQueue& q) {
  std::vector<Event> out;
  // One deadline for the whole drain, not one per event. When it passes, the events so far are
  // returned, and the caller's check of their number fails.
  auto ctx = Within(30s);
  while (auto e = q->Pop(ctx)) out.push_back(*e);
  return out;
}

std::vector<std::string> AllLines(const LineQueue& q) {
  std::vector<std::string> out;
  auto ctx = Within(30s);
  while (auto l = q->Pop(ctx)) out.push_back(*l);
  return out;
}

// Lets a test compare the order of events without the fields that differ from run to run, such as
// the PID.
std::vector<EventKind> Kinds(const std::vector<Event>& events) {
  std::vector<EventKind> kinds;
  for (const auto& e : events) kinds.push_back(e.Kind);
  return kinds;
}

// Whether a process has ended, waiting up to 10 s for it to end.
bool Gone(pid_t pid) {
  // A pidfd also works for a process that is not this one's child, such as a harness's grandchild,
  // which waitpid could not wait for. ESRCH means it has already gone; any other failure counts as
  // not gone.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  // A signal restarts the wait with its full 10 s. A pidfd becomes readable when its process ends,
  // so 1 means ended and 0 means the time ran out.
  while ((rc = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc == 1;
}

// The text of the base::Error that f throws, or an empty string when f throws nothing, so
// comparing with "" asserts that a call was accepted. Other exceptions pass through and fail the
// test.
template <class F>
std::string Refusal(F f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.text();
  }
  return "";
}

// The launchers of these tests run on a fake clock: a grace or a deadline passes only when a
// test moves it.
class PipesTest : public ::testing::Test {
 protected:
  // The three harnesses cover a plain start, one that can resume, and one whose program does not
  // exist. Only "resumable" has resume arguments, and that alone decides whether Resume is
  // offered.
  Options Opts() {
    Options opt;
    opt.Clock = &clock_;
    opt.Harnesses["fake"] = Harness{{FAKE_HARNESS}, {}, {}, nullptr};
    opt.Harnesses["resumable"] = Harness{{FAKE_HARNESS}, {"exit:9"}, {}, nullptr};
    opt.Harnesses["missing"] = Harness{{"quav-no-such-harness-program"}, {}, {}, nullptr};
    opt.StopGrace = 5s;
    return opt;
  }

  // Generation 7 is there to be found again in the events. Without a session the run belongs to
  // none; tests that need another harness overwrite that field afterwards.
  StartSpec Spec(const std::string& id, std::vector<std::string> args, std::string session = "") {
    StartSpec spec;
    spec.RuntimeID = id;
    spec.SessionID = std::move(session);
    spec.Generation = 7;
    spec.Harness = "fake";
    spec.Args = std::move(args);
    return spec;
  }

  // A deadline on the launcher's clock.
  base::Context After(base::Duration d) { return base::Context().On(clock_).WithTimeout(d); }

  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};  // first: outlives l_
  // Opts() hands out the address of clock_, so clock_ has to be constructed before this member as
  // well as destroyed after it.
  Launcher l_{Opts()};
};

TEST_F(PipesTest, RefusedStartsLeaveNoRecord) {
  StartSpec unknown = Spec("rt_1", {});
  unknown.Harness = "nope";
  try {
    l_.Start({}, unknown);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrUnknownHarness));
    EXPECT_EQ(e.text(), "launcher: unknown harness: \"nope\" is not a configured harness");
  }
  // The refused start must not have claimed the id: rt_1 is still unknown here and is used again
  // for the next attempt.
  EXPECT_EQ(Refusal([&] { l_.Events({}, "rt_1"); }), ErrUnknownRuntime.text);

  // "fake" has no resume arguments, so asking it to resume is refused before anything is recorded.
  StartSpec resume = Spec("rt_1", {});
  resume.Resume = true;
  EXPECT_EQ(Refusal([&] { l_.Start({}, resume); }), ErrCapabilityNotSupported.text);
  EXPECT_EQ(Refusal([&] { l_.ErrorOutput({}, "rt_1"); }), ErrUnknownRuntime.text);

  EXPECT_FALSE(l_.Capabilities({}, "fake").Resume);
  EXPECT_TRUE(l_.Capabilities({}, "resumable").Resume);
  EXPECT_EQ(l_.Capabilities({}, "fake").ContractVersion, 1);
  // base::Is needs the exception itself, not its text, so the lambda catches it and returns it; a
  // call that does not throw gives nullptr.
  EXPECT_TRUE(base::Is(
      [&]() -> std::exception_ptr {
        try {
          l_.Capabilities({}, "nope");
        } catch (...) {
          return std::current_exception();
        }
        return nullptr;
      }(),
      ErrUnknownHarness));
  EXPECT_EQ(l_.Harnesses(), (std::vector<std::string>{"fake", "missing", "resumable"}));
}

// The child's arguments become "exit:9" from the harness and then "exit:3" from the start. Exit
// code 9 therefore proves both that the resume argument was added and that it comes first; 3 would
// mean it was missing or last.
TEST_F(PipesTest, ResumeAddsTheResumeArguments) {
  StartSpec spec = Spec("rt_r", {"exit:3"});
  spec.Harness = "resumable";
  spec.Resume = true;
  l_.Start({}, spec);
  auto events = AllEvents(l_.Events({}, "rt_r"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].ExitCode, 9);  // the resume step runs first
}

TEST_F(PipesTest, AProgramThatCannotBeFoundFailsItsRunNotTheStart) {
  StartSpec spec = Spec("rt_m", {});
  spec.Harness = "missing";
  l_.Start({}, spec);
  auto events = AllEvents(l_.Events({}, "rt_m"));
  // The failure is the run's only event: no EventStarted comes before it, and the queue closes
  // after it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EventKind::EventStartFailed);
  EXPECT_EQ(events[0].Seq, 1);
  EXPECT_EQ(events[0].Generation, 7);
  EXPECT_EQ(events[0].Error, "cannot find quav-no-such-harness-program");
  ErrorTail tail = l_.ErrorOutput({}, "rt_m");
  EXPECT_TRUE(tail.NoProcess);
  // NoProcess and Exited are kept apart: a run that never had a process has not exited either.
  EXPECT_FALSE(tail.Exited);
  // Not a scope error: the start was reported, and there is no process.
  EXPECT_EQ(Refusal([&] { l_.Send(Within(10s), "rt_m", "hi"); }), ErrRuntimeNotRunning.text);
  // The line queue of such a run can still be asked for; it closes without a line.
  EXPECT_TRUE(AllLines(l_.Lines({}, "rt_m")).empty());
}

TEST_F(PipesTest, StartFailureTexts) {
  Options opt = Opts();
  opt.Harnesses["path"] = Harness{{"./no/such/program"}, {}, {}, nullptr};
  opt.Harnesses["empty"] = Harness{{}, {}, {}, nullptr};
  // The program here exists. The case fails through its working directory, yet the text names the
  // program with the system's message.
  opt.Harnesses["folder"] = Harness{{FAKE_HARNESS}, {}, {}, nullptr};
  Launcher l(opt);
  const struct {
    const char* harness;
    const char* dir;
    std::string want;
  } cases[] = {
      {"path", "", "cannot find ./no/such/program"},
      {"empty", "", "the harness could not start: the harness has no command"},
      {"folder", "/no/such/folder",
       std::string("the harness could not start: start ") + FAKE_HARNESS +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    StartSpec spec = Spec(std::string("rt_") + c.harness, {});
    spec.Harness = c.harness;
    spec.WorkingDir = c.dir;
    l.Start({}, spec);
    auto events = AllEvents(l.Events({}, spec.RuntimeID));
    ASSERT_EQ(events.size(), 1u) << c.harness;
    EXPECT_EQ(events[0].Error, c.want) << c.harness;
  }
}

// The first subscriber drains the run to its end, so the second one subscribes when nothing more
// will be emitted and can only be served from the record.
TEST_F(PipesTest, EventsAreReplayedToALateSubscriber) {
  l_.Start({}, Spec("rt_e", {"exit:3"}));
  EventQueue early = l_.Events({}, "rt_e");
  auto first = AllEvents(early);
  ASSERT_EQ(Kinds(first), (std::vector<EventKind>{EventKind::EventStarted, EventKind::EventReady,
                                                  EventKind::EventExited}));
  EXPECT_GT(first[0].PID, 0);
  EXPECT_EQ(first[2].ExitCode, 3);
  auto late = AllEvents(l_.Events({}, "rt_e"));
  ASSERT_EQ(late.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Sequence numbers start at 1 and have no gaps, so the three events carry 1, 2 and 3, and a
    // replay keeps both the numbers and the times.
    EXPECT_EQ(late[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(late[i].Seq, first[i].Seq);
    EXPECT_EQ(late[i].At, first[i].At);
    EXPECT_EQ(late[i].RuntimeID, "rt_e");
    EXPECT_EQ(late[i].Generation, 7);
  }
  EXPECT_TRUE(early->Closed());
}

TEST_F(PipesTest, ASubscriptionClosesWhenItsContextEnds) {
  l_.Start({}, Spec("rt_c", {"hang"}));
  // Three subscriptions to one run: one ends by a stop token, one by a deadline on the fake clock,
  // and one stays open to show that the other two do not disturb it.
  std::stop_source cancel;
  EventQueue cancelled = l_.Events(base::Context(cancel.get_token()), "rt_c");
  EventQueue timed = l_.Events(After(100ms), "rt_c");
  EventQueue open = l_.Events({}, "rt_c");
  // Each has what was emitted before it subscribed.
  for (const EventQueue& q : {cancelled, timed, open}) {
    // The elements of a braced list are evaluated from left to right, so the two pops keep the
    // order of the events.
    EXPECT_EQ(Kinds({*q->Pop(Within(30s)), *q->Pop(Within(30s))}),
              (std::vector<EventKind>{EventKind::EventStarted, EventKind::EventReady}));
  }
  cancel.request_stop();
  // Pop also comes back empty when its own 30 s pass, so the check of Closed that follows is what
  // shows the subscription really ended.
  EXPECT_FALSE(cancelled->Pop(Within(30s)).has_value());
  EXPECT_TRUE(cancelled->Closed());
  clock_.AwaitSleepers(1);  // the deadline of the timed subscription
  // Still open although real time has gone by: only the launcher's clock can end this
  // subscription.
  EXPECT_FALSE(timed->Closed());
  clock_.Advance(100ms);
  EXPECT_FALSE(timed->Pop(Within(30s)).has_value());
  EXPECT_TRUE(open->Size() == 0 && !open->Closed());
  // A context that has ended already gives a closed queue.
  EXPECT_TRUE(l_.Events(base::Context(cancel.get_token()), "rt_c")->Closed());
  l_.StopWithin({}, "rt_c", 0ms);
  auto rest = AllEvents(open);
  // The two earlier events were already popped from this queue, so the exit is all that is left.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Kind, EventKind::EventExited);
}

TEST_F(PipesTest, EveryEarlyLineIsDelivered) {
  l_.Start({}, Spec("rt_l", {"lines:5000"}));
  AllEvents(l_.Events({}, "rt_l"));  // the run has ended before anyone reads
  auto lines = AllLines(l_.Lines({}, "rt_l"));
  ASSERT_EQ(lines.size(), 5000u);
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  // A run's lines can be claimed once. The claim holds even after the queue was drained and the
  // run has ended.
  EXPECT_EQ(Refusal([&] { l_.Lines({}, "rt_l"); }), ErrRuntimeAlreadyStarted.text);
}

TEST_F(PipesTest, LineEndsAndEmptyLinesAreDropped) {
  // The harness writes "first\r\n", "\r\n", "\n" and "last". The carriage return is cut off before
  // the test for emptiness, so the second line is dropped like the third, and "last" arrives
  // although no newline ends it.
  l_.Start({}, Spec("rt_c", {"out:first\\r\\n\\r\\n\\nlast"}));
  EXPECT_EQ(AllLines(l_.Lines({}, "rt_c")), (std::vector<std::string>{"first", "last"}));
}

// Every line of a batch, in order.
std::vector<std::string> AllBatchedLines(const LineBatchQueue& q) {
  std::vector<std::string> out;
  auto ctx = Within(30s);
  while (auto b = q->Pop(ctx)) {
    for (size_t i = 0; i < b->size(); ++i) out.emplace_back((*b)[i]);
  }
  return out;
}

// Every line fed, in order, until the run's output ends; with `gather`, the consumer asks each
// time for the next lines to gather before they are read.
std::vector<std::string> AllFedLines(Launcher& l, const std::string& runtime_id,
                                     bool gather = false) {
  std::vector<std::string> out;
  // The lambda runs on the run's reading task and writes to out by reference, so this relies on
  // FeedLines not returning before the feed is over.
  l.FeedLines(Within(30s), runtime_id, [&](LineBatch& b) {
    for (size_t i = 0; i < b.size(); ++i) out.emplace_back(b[i]);
    return gather;
  });
  return out;
}

TEST_F(PipesTest, BatchesCarryTheLinesOfTheLineChannel) {
  // These steps yield 5002 lines: 5000 numbered ones, then "x" and the unterminated "last"; the
  // two empty lines between them are dropped. The result of Lines is the measure for the other
  // ways of reading.
  const std::vector<std::string> args = {"lines:5000", "out:x\\r\\n\\n\\r\\nlast"};
  // Each in a session of its own: a start forgets the finished runs of its session.
  l_.Start({}, Spec("rt_one", args, "se_one"));
  l_.Start({}, Spec("rt_batch", args, "se_batch"));
  l_.Start({}, Spec("rt_fed", args, "se_fed"));
  auto lines = AllLines(l_.Lines({}, "rt_one"));
  ASSERT_EQ(lines.size(), 5002u);
  EXPECT_EQ(lines[4999], "line 4999");
  EXPECT_EQ(lines[5000], "x");
  EXPECT_EQ(lines[5001], "last");
  EXPECT_EQ(AllBatchedLines(l_.LineBatches({}, "rt_batch")), lines);
  EXPECT_EQ(AllFedLines(l_, "rt_fed"), lines);
  // Gathering may change how lines are grouped into batches, but not which lines arrive or their
  // order.
  l_.Start({}, Spec("rt_gathered", args, "se_gathered"));
  EXPECT_EQ(AllFedLines(l_, "rt_gathered", true), lines);
  // One consumer a run, by any call.
  EXPECT_EQ(Refusal([&] { l_.LineBatches({}, "rt_one"); }), ErrRuntimeAlreadyStarted.text);
  EXPECT_EQ(Refusal([&] { l_.Lines({}, "rt_batch"); }), ErrRuntimeAlreadyStarted.text);
  EXPECT_EQ(Refusal([&] { l_.LineBatches({}, "rt_batch"); }), ErrRuntimeAlreadyStarted.text);
  EXPECT_EQ(Refusal([&] { AllFedLines(l_, "rt_one"); }), ErrRuntimeAlreadyStarted.text);
  EXPECT_EQ(Refusal([&] { l_.Lines({}, "rt_fed"); }), ErrRuntimeAlreadyStarted.text);
  EXPECT_EQ(Refusal([&] { l_.LineBatches({}, "rt_none"); }), ErrUnknownRuntime.text);
  EXPECT_EQ(Refusal([&] { AllFedLines(l_, "rt_none"); }), ErrUnknownRuntime.text);
}

// A consumer that asks for its lines to gather is fed each answer of the harness all the same,
// and its feed ends with the run, pause or not.
TEST_F(PipesTest, AGatheringConsumerIsFedEachAnswerAndTheEnd) {
  l_.Start({}, Spec("rt_gather", {"echo"}));
  base::Queue<std::string> fed(64);
  // Its own stop ends it too, so a failed assertion does not wait out its time.
  std::jthread consumer([&](std::stop_token own) {
    const base::Context ctx = base::Context(own).WithTimeout(30s);
    l_.FeedLines(ctx, "rt_gather", [&](LineBatch& b) {
      // Pushing under ctx lets the consumer's own stop end a push that has to wait.
      for (size_t i = 0; i < b.size(); ++i) fed.Push(std::string(b[i]), ctx);
      return true;
    });
    // Reached once FeedLines has returned, so the empty Pop at the end of the test stands for the
    // end of the feed.
    fed.Close();
  });
  // Each line is sent only after the answer to the one before has arrived. A feed that held an
  // answer back until more output came would wait for a line that is never sent, and Pop would run
  // into its 30 s.
  for (const std::string line : {"one", "two", "three"}) {
    l_.Send(Within(30s), "rt_gather", line);
    EXPECT_EQ(fed.Pop(Within(30s)), "got:" + line);
  }
  l_.Stop({}, "rt_gather");
  EXPECT_EQ(fed.Pop(Within(30s)), std::nullopt);  // the feed ended with the run
}

TEST_F(PipesTest, ALineLongerThanThePipeComesWhole) {
  l_.Start({}, Spec("rt_long", {"echo"}));
  LineBatchQueue batches = l_.LineBatches({}, "rt_long");
  // A Linux pipe holds 64 KiB by default, so 300000 bytes cannot pass in one piece; the reader has
  // to join the parts and still find where "after" begins.
  const std::string line(300000, 'y');
  l_.Send(Within(30s), "rt_long", line);
  l_.Send(Within(30s), "rt_long", "after");
  // The fake clock is not moved, so the grace cannot run out: the harness answers both lines and
  // then ends at the end of its input.
  l_.Stop({}, "rt_long");
  EXPECT_EQ(AllBatchedLines(batches), (std::vector<std::string>{"got:" + line, "got:after"}));
}

TEST_F(PipesTest, SendWritesALineToTheHarness) {
  l_.Start({}, Spec("rt_s", {"echo"}));
  LineQueue lines = l_.Lines({}, "rt_s");
  l_.Send(Within(10s), "rt_s", "hello");
  // An empty line is still sent as a line, and the harness answers it. Only on the output side are
  // empty lines dropped.
  l_.Send(Within(10s), "rt_s", "");
  EXPECT_EQ(lines->Pop(Within(30s)), "got:hello");
  EXPECT_EQ(lines->Pop(Within(30s)), "got:");
  EXPECT_FALSE(l_.ErrorOutput({}, "rt_s").Silent);
  // The end of input ends this harness by itself, within the grace (which never passes here).
  l_.Stop({}, "rt_s");
  auto events = AllEvents(l_.Events({}, "rt_s"));
  ASSERT_EQ(events.size(), 3u);
  // Code 0 shows that the harness ended by itself; a kill would have given
  // platform::kKilledExitCode.
  EXPECT_EQ(events[2].ExitCode, 0);
  EXPECT_EQ(Refusal([&] { l_.Send(Within(10s), "rt_s", "late"); }), ErrRuntimeNotRunning.text);
}

TEST_F(PipesTest, ARunsGroupIsRecordedWhileItRunsWithItsRuntimeAsTheMark) {
  base::TempDir tmp("pipes_ledger_test");
  auto ledger = std::make_shared<platform::GroupLedger>(tmp.path() + "/groups");
  l_.RecordGroups(ledger);
  l_.Start({}, Spec("rt_g", {"echo"}));
  EventQueue events = l_.Events({}, "rt_g");
  std::optional<Event> started = events->Pop(Within(30s));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->Kind, EventKind::EventStarted);
  // Recorded before the start was reported.
  std::optional<platform::Ledger> recorded =
      platform::ParseLedger(base::ReadFile(ledger->path(), platform::kMaxLedger));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->groups.size(), 1u);
  // The child leads its own process group, so the group's id is the child's PID.
  EXPECT_EQ(recorded->groups[0].group, started->PID);
  // A process id can be used again after its process ends; the start time recorded beside it tells
  // the two processes apart.
  EXPECT_EQ(recorded->groups[0].start, platform::StartTime(started->PID));
  // The mark is the very entry the child was given in its environment.
  EXPECT_EQ(recorded->groups[0].mark, "QUAV_RUNTIME=rt_g");
  l_.Stop({}, "rt_g");
  // EventStarted was popped above, so two events remain. Draining them waits for the end of the
  // run, which the check of the ledger file needs.
  std::vector<EventKind> rest = Kinds(AllEvents(events));
  EXPECT_EQ(rest, (std::vector<EventKind>{EventKind::EventReady, EventKind::EventExited}));
  EXPECT_FALSE(std::filesystem::exists(ledger->path())) << "struck once the run ended";
}

TEST_F(PipesTest, SendsFromManyTasksNeverInterleave) {
  l_.Start({}, Spec("rt_many", {"echo"}));
  LineQueue lines = l_.Lines({}, "rt_many");
  constexpr int kTasks = 4, kEach = 10;
  // Each line is larger than a pipe holds, so overlapping writes would mix their bytes.
  // A failed assertion leaves with the senders stopped and joined.
  std::vector<std::jthread> senders;
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while the earlier senders are still
    // running.
    senders.emplace_back([&, t](std::stop_token own) {
      const base::Context ctx = base::Context(own).WithTimeout(60s);
      for (int i = 0; i < kEach; ++i) {
        try {
          l_.Send(ctx, "rt_many", std::string(200000, static_cast<char>('a' + t)));
        } catch (const std::exception& e) {
          // When the test leaves early, the jthread's destructor requests a stop, which ends ctx
          // and makes Send throw. That is not a failure of its own.
          if (!own.stop_requested()) {
            ADD_FAILURE() << "send " << i << " of task " << t << ": " << e.what();
          }
          return;
        }
      }
    });
  }
  std::map<char, int> seen;
  for (int i = 0; i < kTasks * kEach; ++i) {
    auto line = lines->Pop(Within(60s));
    ASSERT_TRUE(line.has_value()) << i;
    ASSERT_EQ(line->size(), 4u + 200000u);
    // The byte after "got:" tells which task sent the line. All 200000 bytes must be that letter,
    // so a single byte from another sender fails the comparison.
    char c = (*line)[4];
    EXPECT_EQ(*line, "got:" + std::string(200000, c));
    ++seen[c];
  }
  for (auto& t : senders) t.join();
  // The order between the tasks is left open; what counts is that each task's 10 lines arrived, 40
  // in all.
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(seen[static_cast<char>('a' + t)], kEach);
}

TEST_F(PipesTest, ASendThatCannotFinishSaysHowFarItGot) {
  l_.Start({}, Spec("rt_full", {"hang"}));  // never reads its input
  // Send blocks until its deadline on the fake clock, so it runs on a thread of its own while this
  // one moves the clock. The join comes before failure is read, which makes the plain variable
  // enough.
  auto send = [&](base::Duration within, std::string line) {
    std::exception_ptr failure;
    std::jthread sender([&] {
      try {
        l_.Send(After(within), "rt_full", line);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Waits until the send is asleep on its deadline, so that Advance finds it waiting.
    clock_.AwaitSleepers(1);
    clock_.Advance(within);
    sender.join();
    return failure;
  };
  // 4 MiB to a harness that never reads: the pipe takes some bytes and then fills up. Part of the
  // line has left, so the launcher can say neither that it arrived nor that it did not.
  std::exception_ptr first = send(300ms, std::string(4 << 20, 'x'));
  EXPECT_TRUE(base::Is(first, ErrFrameUncertain));
  EXPECT_TRUE(base::Is(first, platform::ErrDeadlineExceeded));
  // The abandoned write still holds the token.
  std::exception_ptr second = send(100ms, "next");
  // The second send never got its turn and wrote no byte, so here it is certain that the line was
  // not delivered. Both errors also carry the deadline as their cause.
  EXPECT_TRUE(base::Is(second, ErrFrameNotDelivered));
  EXPECT_TRUE(base::Is(second, platform::ErrDeadlineExceeded));
  l_.StopWithin({}, "rt_full", 0ms);
  // The run still ends with its usual three events although a write to it was stuck.
  EXPECT_EQ(AllEvents(l_.Events({}, "rt_full")).size(), 3u);
}

TEST_F(PipesTest, ErrorTailIsRedactedAndCutAtLineBoundaries) {
  // The 70000 bytes of the first line push the output past what the tail keeps. The rest of that
  // line is left out entirely, so the text begins at "first" and not in the middle of the x's.
  StartSpec spec = Spec("rt_t", {"err:" + std::string(70000, 'x') +
                                     "\\nfirst token=abc123\\nuses hunter2hunter2 here\\npartial",
                                 "out:\\n", "exit:4"});
  // Two ways of redaction are checked: "abc123" goes because of the "token=" before it, and
  // "hunter2hunter2" because it is the value of this variable of the start.
  spec.Env["API_SECRET"] = "hunter2hunter2";
  l_.Start({}, spec);
  // Only after the exit is the unterminated "partial" part of the tail.
  AllEvents(l_.Events({}, "rt_t"));
  ErrorTail tail = l_.ErrorOutput({}, "rt_t");
  EXPECT_TRUE(tail.Exited);
  EXPECT_EQ(tail.ExitCode, 4);
  EXPECT_TRUE(tail.Dropped);
  EXPECT_TRUE(tail.Silent);  // an empty line on standard output says nothing
  EXPECT_EQ(tail.Text, "first token=[redacted]\nuses [redacted] here\npartial");
}

TEST_F(PipesTest, AGrowingLastLineWaitsForTheExit) {
  // Declared before the launcher, whose callback refers to it, so that it outlives the launcher's
  // tasks.
  base::Queue<std::string> read;  // a run's id for each read of its standard error kept
  Options opt = Opts();
  opt.ErrorRead = [&](const std::string& runtime_id) { read.TryPush(runtime_id); };
  Launcher l(opt);
  // One small write, which one read takes whole: the partial line is in the tail once it is read.
  l.Start({}, Spec("rt_g", {"err:whole\\n0123456789", "drain"}));
  ASSERT_EQ(read.Pop(Within(30s)), "rt_g");
  ErrorTail tail = l.ErrorOutput({}, "rt_g");
  // While the run lives, its last line may still grow, so it is held back until a newline or the
  // exit completes it. Holding it back does not count as Dropped.
  EXPECT_EQ(tail.Text, "whole\n");
  EXPECT_FALSE(tail.Dropped);
  EXPECT_FALSE(tail.Exited);
  l.Stop({}, "rt_g");
  AllEvents(l.Events({}, "rt_g"));
  tail = l.ErrorOutput({}, "rt_g");
  EXPECT_EQ(tail.Text, "whole\n0123456789");
  EXPECT_TRUE(tail.Exited);
}

TEST_F(PipesTest, StopEndsATreeThatIgnoresItsInputAfterTheGrace) {
  l_.Start({}, Spec("rt_h", {"grandchild", "hang"}));
  EventQueue events = l_.Events({}, "rt_h");
  LineQueue lines = l_.Lines({}, "rt_h");
  auto pid_line = lines->Pop(Within(30s));
  ASSERT_TRUE(pid_line.has_value());
  pid_t grandchild = std::stoi(*pid_line);
  l_.StopWithin({}, "rt_h", 200ms);
  // If this second grace replaced the first, the run would be killed now, and the checks at 199 ms
  // would find the exit event.
  l_.StopWithin({}, "rt_h", 0ms);  // the first grace given wins; this returns at once
  clock_.AwaitSleepers(1);
  clock_.Advance(199ms);
  // One millisecond before the end of the 200 ms the grace is still being waited for; the further
  // step of 1 ms below ends it.
  EXPECT_EQ(clock_.Sleepers(), 1);
  EXPECT_EQ(Kinds({*events->Pop(Within(30s)), *events->Pop(Within(30s))}),
            (std::vector<EventKind>{EventKind::EventStarted, EventKind::EventReady}));
  EXPECT_FALSE(events->TryPop().has_value());  // still running within its grace
  clock_.Advance(1ms);
  auto rest = AllEvents(events);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Kind, EventKind::EventExited);
  EXPECT_EQ(rest[0].ExitCode, platform::kKilledExitCode);
  // The kill goes to the whole process group, so it reaches a process that the harness started and
  // the launcher never saw.
  EXPECT_TRUE(Gone(grandchild));
  // The grandchild held the pipes too; the run still ended and its lines closed.
  EXPECT_TRUE(AllLines(lines).empty());
}

TEST_F(PipesTest, AProcessThatLeftTheGroupDoesNotHoldTheRunOpen) {
  // The escapee has left the run's process group, so ending the group does not reach it and the
  // test kills it itself.
  l_.Start({}, Spec("rt_x", {"escapee", "out:last\\n", "exit:2"}));
  LineQueue lines = l_.Lines({}, "rt_x");
  auto pid_line = lines->Pop(Within(30s));
  ASSERT_TRUE(pid_line.has_value());
  pid_t escapee = std::stoi(*pid_line);
  // It still holds the output pipes: the reads go on for 200 ms after the exit, then end.
  EXPECT_EQ(lines->Pop(Within(30s)), "last");
  // The one sleeper is the wait for more output after the exit. Without that limit the escapee's
  // open pipe ends would keep the run from finishing.
  clock_.AwaitSleepers(1);
  clock_.Advance(200ms);
  auto events = AllEvents(l_.Events({}, "rt_x"));
  ::kill(escapee, SIGKILL);
  ASSERT_EQ(events.size(), 3u);
  // The code is the harness's own 2: the process that stayed behind does not change how the run
  // ended.
  EXPECT_EQ(events[2].ExitCode, 2);
  EXPECT_TRUE(AllLines(lines).empty());
  EXPECT_TRUE(lines->Closed());
}

TEST_F(PipesTest, ShutdownStopsManyRunsAtOnce) {
  Options opt = Opts();
  opt.StopGrace = 1s;
  Launcher l(opt);
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) l.Start({}, Spec("rt_" + std::to_string(i), {"hang"}));
  std::vector<EventQueue> queues;
  for (int i = 0; i < kRuns; ++i) queues.push_back(l.Events({}, "rt_" + std::to_string(i)));
  // Shutdown waits for the runs, so it needs its own thread. Its deadline is not on the fake
  // clock, which leaves exactly the 20 graces as sleepers.
  std::jthread shutdown([&] { l.Shutdown(Within(60s)); });
  // Every grace runs at the same time: one after another, only one would be waiting.
  clock_.AwaitSleepers(kRuns);
  // One step ends all 20 graces. Stopped in turn, the second run would only begin its grace after
  // the first had ended.
  clock_.Advance(1s);
  shutdown.join();
  for (auto& q : queues) {
    auto events = AllEvents(q);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].ExitCode, platform::kKilledExitCode);
  }
  EXPECT_EQ(Refusal([&] { l.Start({}, Spec("rt_late", {})); }), ErrShutDown.text);
}

TEST_F(PipesTest, ShutdownGivesUpWhenItsContextEnds) {
  Options opt = Opts();
  opt.StopGrace = 3s;
  Launcher l(opt);
  l.Start({}, Spec("rt_slow", {"hang"}));
  EventQueue events = l.Events({}, "rt_slow");
  std::jthread shutdown([&] { l.Shutdown(After(100ms)); });
  // Here the deadline of Shutdown is on the fake clock too, hence two sleepers and not one.
  clock_.AwaitSleepers(2);  // the grace and the shutdown's wait
  clock_.Advance(100ms);
  shutdown.join();  // before the grace is up
  // The stop goes on without it.
  EXPECT_EQ(clock_.Sleepers(), 1);
  // 100 ms and 2900 ms make up the 3 s grace, which was neither cut short nor started again when
  // Shutdown gave up.
  clock_.Advance(2900ms);
  auto all = AllEvents(events);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].ExitCode, platform::kKilledExitCode);
}

TEST_F(PipesTest, RecordsStayUntilForgottenOrReplacedInTheirSession) {
  l_.Start({}, Spec("rt_a", {"exit:0"}, "se_1"));
  AllEvents(l_.Events({}, "rt_a"));
  // A finished run keeps its id taken for as long as its record stays, even against a start
  // outside its session.
  EXPECT_EQ(Refusal([&] { l_.Start({}, Spec("rt_a", {})); }), ErrRuntimeAlreadyStarted.text);

  l_.Start({}, Spec("rt_b", {"hang"}, "se_1"));
  l_.Forget("rt_b");  // running: kept
  // This start, not the one of rt_b, is followed by the check: rt_a has finished and goes, while
  // rt_b still runs and must stay.
  l_.Start({}, Spec("rt_c", {"exit:0"}, "se_1"));
  // The new start of the session dropped its finished run and kept the running one.
  EXPECT_EQ(Refusal([&] { l_.Events({}, "rt_a"); }), ErrUnknownRuntime.text);
  // An empty text means no refusal: the record of the running rt_b survived both Forget and the
  // new start.
  EXPECT_EQ(Refusal([&] { l_.ErrorOutput({}, "rt_b"); }), "");

  l_.StopWithin({}, "rt_b", 0ms);
  // Forget leaves a running run alone, so the end has to be awaited before it can take effect.
  AllEvents(l_.Events({}, "rt_b"));
  l_.Forget("rt_b");
  EXPECT_EQ(Refusal([&] { l_.Events({}, "rt_b"); }), ErrUnknownRuntime.text);
  // Once forgotten, the id can be started afresh.
  l_.Start({}, Spec("rt_b", {"exit:0"}));
  EXPECT_EQ(AllEvents(l_.Events({}, "rt_b")).size(), 3u);
}

TEST_F(PipesTest, TheChildSeesTheBuiltEnvironment) {
  Options opt = Opts();
  opt.Harnesses["fake"].Env = {{"FROM_HARNESS", "h"}, {"BOTH", "harness"}};
  Launcher l(opt);
  ::setenv("QUAV_LAUNCHER_TEST_OWN", "x", 1);
  ::setenv("PIPES_TEST_INHERITED", "host", 1);
  StartSpec spec = Spec("rt_env", {"env"}, "se_9");
  // BOTH is also set by the harness and PIPES_TEST_INHERITED by the host; the start has the last
  // word over each.
  spec.Env = {{"BOTH", "start"}, {"PIPES_TEST_INHERITED", "start"}};
  l.Start({}, spec);
  // Reads until the output ends, so the child has printed its environment before the host's
  // variables are removed again.
  auto lines = AllLines(l.Lines({}, "rt_env"));
  ::unsetenv("QUAV_LAUNCHER_TEST_OWN");
  ::unsetenv("PIPES_TEST_INHERITED");
  auto count = [&](const std::string& entry) {
    return std::count(lines.begin(), lines.end(), entry);
  };
  EXPECT_EQ(count("FROM_HARNESS=h"), 1);
  EXPECT_EQ(count("BOTH=start"), 1);
  // Both counts are needed: a child given two entries of the same name would show "start" and
  // "host" side by side.
  EXPECT_EQ(count("PIPES_TEST_INHERITED=start"), 1);
  EXPECT_EQ(count("PIPES_TEST_INHERITED=host"), 0);
  EXPECT_EQ(count("QUAV_RUNTIME=rt_env"), 1);
  EXPECT_EQ(count("QUAV_SESSION=se_9"), 1);
  EXPECT_EQ(count("QUAV_LAUNCHER_TEST_OWN=x"), 0);
}

TEST_F(PipesTest, TheProgramFinderReplacesOnlyTheFirstElement) {
  Options opt = Opts();
  // The finder replaces "placeholder" while "exit:5" stays an argument, so code 5 shows that the
  // rest of the command was kept. For "blank" the empty answer leaves FAKE_HARNESS in place.
  opt.Harnesses["found"] = Harness{{"placeholder", "exit:5"}, {}, {}, [] { return FAKE_HARNESS; }};
  opt.Harnesses["blank"] = Harness{{FAKE_HARNESS, "exit:6"}, {}, {}, [] { return ""; }};
  Launcher l(opt);
  for (auto [name, code] : {std::pair{"found", 5}, std::pair{"blank", 6}}) {
    StartSpec spec = Spec(std::string("rt_") + name, {});
    spec.Harness = name;
    l.Start({}, spec);
    auto events = AllEvents(l.Events({}, spec.RuntimeID));
    ASSERT_EQ(events.size(), 3u) << name;
    EXPECT_EQ(events[2].ExitCode, code) << name;
  }
}

TEST(ChildEnvironTest, Cases) {
  using V = std::vector<std::string>;
  // The expected lists fix the order as well: host entries in their own order, then the merged
  // harness and start variables by name, then QUAV_RUNTIME, QUAV_SESSION if there is one, and
  // TERM. An overridden name moves to its new place, so API_KEY comes after LANG. Names are
  // matched exactly and prefixes by case: unsetting DROP keeps DROPX, and quav_lower stays.
  const struct {
    const char* what;
    V host;
    std::map<std::string, std::string> harness_env;
    std::map<std::string, std::string> start_env;
    V unset;
    std::string session;
    V want;
  } cases[] = {
      {"own variables and unset names leave",
       {"PATH=/bin", "QUAV_SOCKET=/s", "QEL_X=1", "quav_lower=1", "DROP=1", "DROPX=2"},
       {},
       {},
       {"DROP"},
       "",
       {"PATH=/bin", "quav_lower=1", "DROPX=2", "QUAV_RUNTIME=rt_1", "TERM=xterm-256color"}},
      {"the start wins over the harness, sorted by name",
       {},
       {{"B", "harness"}, {"A", "harness"}},
       {{"B", "start"}, {"C", "start"}},
       {},
       "se_1",
       {"A=harness", "B=start", "C=start", "QUAV_RUNTIME=rt_1", "QUAV_SESSION=se_1",
        "TERM=xterm-256color"}},
      {"a name set again keeps only its last value",
       {"HOME=/h", "API_KEY=inherited", "LANG=C"},
       {{"API_KEY", "profile"}},
       {},
       {},
       "",
       {"HOME=/h", "LANG=C", "API_KEY=profile", "QUAV_RUNTIME=rt_1", "TERM=xterm-256color"}},
      {"the host's terminal type",
       {"TERM=screen"},
       {},
       {},
       {},
       "",
       {"QUAV_RUNTIME=rt_1", "TERM=screen"}},
      {"a dumb terminal is replaced",
       {"TERM=dumb", "X=1"},
       {},
       {},
       {},
       "",
       {"X=1", "QUAV_RUNTIME=rt_1", "TERM=xterm-256color"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Env = c.harness_env;
    StartSpec spec;
    spec.RuntimeID = "rt_1";
    spec.SessionID = c.session;
    spec.Env = c.start_env;
    spec.Unset = c.unset;
    // Called directly with a made-up host list, so the result does not depend on the environment
    // the tests run in.
    EXPECT_EQ(ChildEnviron(c.host, h, spec), c.want) << c.what;
  }
}

TEST(SettingsTest, StopGrace) {
  const settings::Field* f = Settings()->Field("stop_grace");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Settings()->Name, "launcher");
  // Adding a setting to the module fails here, which asks for checks of the new field too.
  EXPECT_EQ(Settings()->Fields.size(), 1u);
  EXPECT_EQ(f->Kind, settings::Kind::kDuration);
  // std::get throws when the value is held as another type, so these lines check the type along
  // with the amount. The default of 5 s lies within the allowed 100 ms to 60 s.
  EXPECT_EQ(std::get<base::Duration>(f->Default), 5 * base::kSecond);
  EXPECT_EQ(std::get<base::Duration>(f->Min), 100 * base::kMillisecond);
  EXPECT_EQ(std::get<base::Duration>(f->Max), 60 * base::kSecond);
  EXPECT_TRUE(f->Restart);
  EXPECT_TRUE(f->Advanced);
  EXPECT_EQ(f->Label.En, "Stop grace");
}

}  // namespace
}  // namespace quav::session::launcher::pipes
