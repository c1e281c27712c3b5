// Observations into the store: batches applied once and whole (rolled back with the live run's
// bookkeeping, tried again while the store itself fails), turns and their ends, messages and
// their revisions, run state, host notes and their builders, and the live run's own record.
#include <fmt/core.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/module/session/dal/catalog.h"
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {

// Forwards to Conversation's batch, host note and note-building functions, so a test can call them
// directly without sending anything through a run's queue. It holds no state: what needs a service
// takes it as an argument, while the note builders work from the observation alone.
class ObservePeer {
 public:
  // Runs the batch on the calling thread. The result tells whether the run goes on: it is true
  // even for a batch refused for its data, and false once the store has failed so long that the
  // run is given up.
  static bool Apply(Service& s, const std::string& id, const std::vector<harness::Observation>& b) {
    return s.conversation().apply(id, b);
  }
  // The hook sees an observation as the batch is applied, and an exception it throws counts as
  // that observation's own failure. The tests inject their faults this way; nullptr takes the hook
  // out again.
  static void OnApply(Service& s, std::function<void(const harness::Observation&)> f) {
    s.conversation().onApply(std::move(f));
  }
  using Note = HostNote;
  static model::Message WriteHost(Service& s, store::Tx& tx, const model::Runtime& rt,
                                  const Note& n) {
    // The caller owns the transaction, so the note is stored only if that commits; its time comes
    // from the service's clock, which the fixture drives.
    return s.conversation().writeHost(tx, rt, s.now(), n);
  }
  static void EndAndSay(Service& s, store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                        const model::Runtime& rt) {
    Conversation& c = s.conversation();
    // What endConversation returns goes straight into sayCut: the turns are cut first and the
    // notes then tell of them. Both use one transaction, so a cut turn and its note are stored
    // together or not at all.
    c.sayCut(tx, run, c.endConversation(tx, s.now(), rt), s.now(), rt);
  }
  static std::optional<int32_t> BackgroundOf(Service& s, const model::Runtime& rt) {
    return ServicePeer::BackgroundOf(s, rt);
  }
  static std::vector<model::Action> Offered(const std::vector<std::string>& t) {
    return Conversation::offered(t);
  }
  static Note CommandNote(const harness::Observation& o) { return Conversation::commandNote(o); }
  static Note WarningNote(const harness::Observation& o) { return Conversation::warningNote(o); }
  static Note RefusalNote(const std::string& offer, const harness::Observation& o,
                          const model::Live& l) {
    return Conversation::refusalNote(offer, o, l);
  }
  static std::string OneLine(std::string_view t) { return Conversation::oneLine(t); }
};

namespace {

using K = harness::ObservationKind;

// SetUpRun may be called several times in one test. The service, store and clock stay, while
// session_, runtime_, run_ and queued_ move on to a new set, so the helpers that use those fields
// speak of the latest run.
class ObserveTest : public ServiceTest {
 protected:
  // A service on the fake clock (the first time), a new session with a READY runtime and its
  // live run, fed by the test.
  void SetUpRun(bool stopped = false, bool adopt = true) {
    // The counter is padded to 32 digits, so the first call gives se_ and rt_ followed by 31 zeros
    // and a 1. A further call in the same test gets fresh ids and shares no rows with the earlier
    // runs.
    ++n_;
    session_ = fmt::format("se_{:032}", n_);
    runtime_ = fmt::format("rt_{:032}", n_);
    // Applied numbers are kept per runtime, in its ObsSeq, so a new runtime's observations start
    // again at 1.
    seq_ = 0;
    if (!svc_) {
      StartLauncher();
      NewService(&clock_);
    }
    AddSession(session_);
    kept_.push_back(Keep(session_));  // no linger countdown sleeps on the clock
    AddCurrentRuntime(session_, runtime_, stopped);
    run_ = std::make_shared<LiveRun>();
    run_->runtimeID = runtime_;
    run_->session = session_;
    run_->harness = "echo";
    run_->workdir = root_;
    queued_ = std::make_shared<QueuedRun>();
    // Tests that pass adopt as false send up to 5,001 observations before anything reads them, so
    // the stream has to take that many ahead of its reader.
    queued_->q = std::make_shared<harness::Stream<harness::Observation>>(8192);
    run_->run = queued_;
    // Adopting starts the run's reader. Without it a test can fill the queue first and adopt
    // later, or file the run and apply batches from its own thread with no second writer.
    if (adopt) ServicePeer::Adopt(*svc_, runtime_, run_);
  }
  // The number is taken when the observation is built, not when it is sent, so observations must
  // be applied in the order they were built. A braced list evaluates left to right, which makes
  // {Obs(...), Said(...)} number its elements correctly. Applying the same object twice is a
  // replay.
  harness::Observation Obs(K kind, std::string turn = "") {
    harness::Observation o;
    o.Seq = ++seq_;
    o.Kind = kind;
    o.TurnID = std::move(turn);
    return o;
  }
  // Append keeps its default here, so the text replaces what the message had. A test that streams
  // pieces sets Append on the result.
  harness::Observation Said(const std::string& id, const std::string& text, std::string turn = "") {
    harness::Observation o = Obs(harness::KindMessage, std::move(turn));
    o.MessageID = id;
    o.Text = text;
    return o;
  }
  bool Apply(const std::vector<harness::Observation>& b) {
    return ObservePeer::Apply(*svc_, runtime_, b);
  }
  std::vector<model::Message> Notes(const std::string& kind) {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages(session_)) {
      if (m.HostKind == kind) out.push_back(m);
    }
    return out;
  }
  // Stores an open request directly, without an observation, and takes the session's next position
  // in the same transaction. The kind matters when a run fails: an open question expires then,
  // while an approval stays open.
  model::Request AddRequest(const std::string& turn_id, const std::string& kind = "question") {
    model::Request q;
    st_->Commit([&](store::Tx& tx) {
      q.ID = "rq_" + std::to_string(++requests_);
      q.SessionID = session_;
      q.RuntimeID = runtime_;
      q.ExtID = q.ID;
      q.TurnID = turn_id;
      q.Kind = kind;
      q.State = model::RequestState::kOpen;
      q.CreatedAt = clock_.Now();
      q.Seq = dal::NextSeq(tx, session_);
      dal::InsertRequest(tx, q);
    });
    return q;
  }
  model::Request RequestNow(const std::string& id) {
    std::optional<model::Request> q;
    st_->Read([&](store::Tx& tx) { q = dal::Request(tx, session_, id); });
    EXPECT_TRUE(q) << id;
    // A missing request has already been reported as a failure; the empty one lets the caller's
    // comparisons go on instead of reading an empty optional.
    return q.value_or(model::Request{});
  }
  // The stored message of the run with that ext id.
  model::Message Reply(const std::string& session, const std::string& ext) {
    // This is the row as stored, so text held ahead of the store is missing from it. The tests of
    // held texts rely on that difference from what ListMessages returns.
    for (const model::Message& m : Messages(session)) {
      if (m.ExtID == ext) return m;
    }
    ADD_FAILURE() << "no message " << ext;
    return model::Message{};
  }
  // The look-up is limited to the current runtime, so each run of a test can use h1 again. The ext
  // id is the harness's turn id, or the input's key when the turn opened under one.
  std::optional<model::Turn> TurnOf(const std::string& ext) {
    std::optional<model::Turn> t;
    st_->Read([&](store::Tx& tx) { t = dal::TurnByExt(tx, runtime_, ext); });
    return t;
  }
  void InsertPerson(const std::string& text, const std::string& turn_id = "") {
    st_->Commit([&](store::Tx& tx) {
      model::Message m;
      m.ID = fmt::format("ms_{:032}", ++messages_);
      m.SessionID = session_;
      m.RuntimeID = runtime_;
      m.ExtID = "person-" + m.ID;
      m.TurnID = turn_id;
      m.Author = model::Author::kPerson;
      m.Text = text;
      m.Revision = 1;
      m.Final = true;
      m.CreatedAt = m.UpdatedAt = clock_.Now();
      // Positions follow the order of the calls, so a test makes a message the newest by inserting
      // it last.
      m.Seq = dal::NextSeq(tx, session_);
      dal::InsertMessage(tx, m);
    });
  }

  // Time stands still until a test advances it, so the waits between store retries and the pace of
  // held texts run out exactly when the test wants.
  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
  int n_ = 0, requests_ = 0, messages_ = 0;
  std::string session_, runtime_;
  std::shared_ptr<LiveRun> run_;
  std::shared_ptr<QueuedRun> queued_;
  // The last number handed out. Waiting until the runtime's ObsSeq equals it means that all the
  // observations built so far have been applied.
  int64_t seq_ = 0;
  std::vector<std::function<void()>> kept_;
};

// ---- batches ----

TEST_F(ObserveTest, ReplayedBatchIsSkippedBySequence) {
  SetUpRun();
  std::vector<harness::Observation> batch = {Obs(K::KindTurnOpened, "h1"),
                                             Said("m1", "hello", "h1")};
  Apply(batch);
  const model::Runtime once = Runtime(runtime_);
  EXPECT_EQ(once.ObsSeq, 2);
  const int64_t count = svc_->statuses().StatusCount();
  // The batch holds numbers 1 and 2 and ObsSeq is already 2, so nothing in it is new. Were it
  // applied again, the message would go to revision 2 and the status count would move.
  Apply(batch);
  EXPECT_EQ(svc_->statuses().StatusCount(), count) << "a replay notifies nobody";
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Revision, 1);
  EXPECT_EQ(Turns(session_).size(), 1u);
}

// The first two observations change both the store and the live run's maps before the third one
// fails. The transaction undoes only the rows; the run's bookkeeping has to be put back
// separately, or the next batch would find the input already taken.
TEST_F(ObserveTest, FailureAtThirdObservationRollsBatchAndBookkeepingBack) {
  SetUpRun();
  auto given = std::make_shared<LiveRun::Given>();
  given->commandID = "c1";
  given->key = "t100";
  given->memory = model::MessageMemory{{}, {"mem@1"}, "i1"};
  {
    std::lock_guard lock(run_->input);
    run_->next = given;
    // This entry is older than the batch, so a rollback that merely emptied the map would lose it.
    run_->turns["old"] = "t99";
  }
  ObservePeer::OnApply(*svc_, [](const harness::Observation& o) {
    // A base::Error stands for bad data, which another try would not cure: the batch is dropped at
    // once and the run goes on. A store::SqliteError, used in the tests below, is tried again
    // instead.
    if (o.Seq == 3) throw base::Error("bad data");
  });
  // The turn opens under the input's key, takes the input and records a message.
  EXPECT_TRUE(
      Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", "hi", "h1"), Obs(K::KindTurnEnded, "h1")}));
  EXPECT_TRUE(Turns(session_).empty());
  EXPECT_TRUE(Messages(session_).empty());
  EXPECT_EQ(Runtime(runtime_).ObsSeq, 0);
  {
    std::lock_guard lock(run_->input);
    EXPECT_EQ(run_->next, given);
    EXPECT_EQ(run_->turns, (std::map<std::string, std::string>{{"old", "t99"}}));
    EXPECT_TRUE(run_->opened.empty());
    EXPECT_TRUE(run_->taking.empty());
    EXPECT_TRUE(run_->own.empty());
  }
  // Without the fault the same observations apply, under the key.
  ObservePeer::OnApply(*svc_, nullptr);
  // These are built anew and carry numbers 4 and 5. ObsSeq is still 0 after the rollback, so both
  // count as new.
  Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", "hi", "h1")});
  // The turn is stored under the input's key t100, not under the harness's h1. The input then
  // waits in taking under that key until the turn's submit injection takes it out and records it
  // as given.
  ASSERT_TRUE(TurnOf("t100"));
  std::lock_guard lock(run_->input);
  EXPECT_EQ(run_->opened["c1"], "t100");
  EXPECT_EQ(run_->taking.count("t100"), 1u);
  EXPECT_EQ(run_->next, nullptr);
}

TEST_F(ObserveTest, StoreFailureIsTriedAgainAndLaterBatchesWait) {
  SetUpRun();
  // The first two tries fail and the third goes through, so the reader sleeps twice on the clock.
  std::atomic<int> busy{2};
  ObservePeer::OnApply(*svc_, [&](const harness::Observation&) {
    if (busy.load() > 0) {
      --busy;
      throw store::SqliteError(SQLITE_BUSY, "database is locked");
    }
  });
  // Through the run's own reader: the second batch queues behind the first one's retries.
  queued_->q->Send(Obs(K::KindTurnOpened, "h1"), base::Context());
  // Once the reader sleeps, the first batch is already formed and failing. The message sent next
  // therefore queues behind it and cannot be gathered into the same batch.
  clock_.AwaitSleepers(1);
  queued_->q->Send(Said("m1", "answer", "h1"), base::Context());
  clock_.Advance(2 * base::kSecond);
  // The second failure has to put the reader back to sleep before time moves again. An advance
  // made too early would pass before the sleep began, and the reader would wait for good.
  clock_.AwaitSleepers(1);
  clock_.Advance(2 * base::kSecond);
  model::Runtime rt = Await(runtime_, [](const model::Runtime& r) { return r.ObsSeq == 2; });
  EXPECT_EQ(rt.State, model::RuntimeState::kReady);
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  ASSERT_TRUE(TurnOf("h1"));
  // A message gets its turn by looking up the stored turn. Had the second batch overtaken the
  // first, there would be no turn to find and TurnID would be empty.
  EXPECT_EQ(ms[0].TurnID, TurnOf("h1")->ID) << "the message went in after its turn";
  EXPECT_THAT(Log(), testing::HasSubstr("an observation batch could not be stored; trying again"));
}

TEST_F(ObserveTest, StoreThatNeverTakesTheBatchFailsAndStopsTheRun) {
  SetUpRun();
  Apply({Obs(K::KindTurnOpened, "h1")});
  ObservePeer::OnApply(*svc_, [&](const harness::Observation&) {
    throw store::SqliteError(SQLITE_IOERR_WRITE, "disk I/O error");
  });
  bool went_on = true;
  // Apply sleeps on the fake clock between tries, so it needs a thread of its own while this one
  // advances the clock. went_on is read after the join, which makes the plain bool sufficient.
  std::thread t([&] { went_on = Apply({Said("m1", "lost", "h1")}); });
  // Four waits are passed before the service gives up; with the store still failing it then marks
  // the run failed, closes its open turn and releases it.
  for (int i = 0; i < 4; ++i) {
    clock_.AwaitSleepers(1);
    clock_.Advance(2 * base::kSecond);
  }
  t.join();
  EXPECT_FALSE(went_on);
  model::Runtime rt = Runtime(runtime_);
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  EXPECT_THAT(rt.Error.value_or(""),
              testing::HasSubstr("the run's observations could not be stored"));
  EXPECT_EQ(rt.EndReason, model::EndReason::kOther);
  EXPECT_EQ(TurnOf("h1")->State, model::TurnState::kFailed);
  EXPECT_EQ(TurnOf("h1")->Error.value_or(""), "the runtime ended");
  EXPECT_EQ(ServicePeer::Run(*svc_, runtime_), nullptr) << "released";
  EXPECT_THAT(Log(), testing::HasSubstr("the run is given up"));
}

TEST_F(ObserveTest, StreamedRepliesCollapseBetweenCommits) {
  SetUpRun(false, /*adopt=*/false);
  std::vector<size_t> sizes;
  std::mutex mu;  // guards sizes
  // The hook runs on the reader's thread while the test's thread looks at the sizes later, hence
  // the mutex.
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& b) {
    std::lock_guard lock(mu);
    sizes.push_back(b.size());
  });
  // 5,000 updates of a 100 KB reply wait in the queue when the reader starts.
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "0123456789abcdefghij";
    queued_->q->Send(Said("m1", text), base::Context());
  }
  queued_->q->Send(Obs(K::KindReady), base::Context());
  // The reader starts only now, with the queue full. If it ran during the loop it would take the
  // first updates in small batches, and neither the batch size nor the revision could be foretold.
  ServicePeer::Adopt(*svc_, runtime_, run_);
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Text, text);
  EXPECT_EQ(ms[0].Revision, 1) << "one write for all the updates";
  std::lock_guard lock(mu);
  // The 5,000 updates become one message observation, and the readiness behind them is the second
  // of the batch. The inserted row therefore has revision 1.
  EXPECT_EQ(sizes, (std::vector<size_t>{2}));
}

// Updates that carry only the text they add, as adapters send them to the service, collapse as
// whole texts do: one write of the whole reply.
TEST_F(ObserveTest, AddedTextCollapsesIntoOneWrite) {
  SetUpRun(false, /*adopt=*/false);
  std::vector<size_t> written;
  std::mutex mu;  // guards written
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& b) {
    std::lock_guard lock(mu);
    for (const harness::Observation& o : b) {
      if (o.Kind == K::KindMessage) written.push_back(o.Text.size());
    }
  });
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = "0123456789abcdefghij";
    text += piece;
    harness::Observation o = Said("m1", piece);
    // The first observation gives the message its whole text and the others add to it. Unlike
    // whole texts, where the latest one is enough, collapsed pieces must be joined: 5,000 pieces
    // of 20 bytes make the one text of 100,000 bytes.
    o.Append = i > 0;
    queued_->q->Send(std::move(o), base::Context());
  }
  queued_->q->Send(Obs(K::KindReady), base::Context());
  ServicePeer::Adopt(*svc_, runtime_, run_);
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Text, text);
  EXPECT_EQ(ms[0].Revision, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(written, std::vector<size_t>{text.size()});
}

// Batch by batch, the stored message is the text so far, as a reader mid-stream reads it: each
// added piece goes on what is stored, a whole text replaces it, a batch replayed or rolled back
// adds nothing, and the final text is the pieces put together.
TEST_F(ObserveTest, AddedTextGoesOnTheStoredText) {
  SetUpRun();
  auto piece = [&](const std::string& text, bool final = false) {
    harness::Observation o = Said("m1", text, "h1");
    o.Append = true;
    o.Final = final;
    return o;
  };
  ASSERT_TRUE(Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", "caf", "h1")}));
  const harness::Observation second = piece("\xC3\xA9 \xF0\x9F\x98\x80");
  ASSERT_TRUE(Apply({second}));
  ASSERT_TRUE(Apply({second}));  // replayed: its number is already applied
  // A step with an empty batch applies nothing and checks the state the earlier batches left.
  struct Step {
    std::vector<harness::Observation> batch;
    bool fails = false;  // the store refuses the batch's data
    std::string text;    // the stored text after it
    bool final = false;
  };
  std::vector<Step> steps;
  steps.push_back({{}, false, "caf\xC3\xA9 \xF0\x9F\x98\x80"});
  steps.push_back({{piece("!"), piece("?")}, false, "caf\xC3\xA9 \xF0\x9F\x98\x80!?"});
  steps.push_back({{piece(" lost")}, true, "caf\xC3\xA9 \xF0\x9F\x98\x80!?"});
  steps.push_back({{Said("m1", "Rewritten", "h1")}, false, "Rewritten"});
  steps.push_back({{piece(", then"), piece(" done.", true)}, false, "Rewritten, then done.", true});
  // The insert made revision 1 and the second piece revision 2; replaying that piece added none.
  int revision = 2;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    if (!step.batch.empty()) {
      if (step.fails) {
        ObservePeer::OnApply(*svc_,
                             [](const harness::Observation&) { throw base::Error("bad data"); });
      }
      Apply(step.batch);
      ObservePeer::OnApply(*svc_, nullptr);
      // Apply is called directly here, so pieces in one batch are not collapsed and each one
      // raises the revision. Over the steps it goes 2, 4, 4, 5, 7: two pieces, a failed batch, one
      // rewrite, two pieces.
      if (!step.fails) revision += static_cast<int>(step.batch.size());  // one write each
    }
    std::vector<model::Message> ms = Messages(session_);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].Text, step.text);
    EXPECT_EQ(ms[0].Final, step.final);
    EXPECT_EQ(ms[0].Revision, revision);
  }
}

// A long reply streamed piece by piece, batch by batch: the stored row keeps the text it had
// while a reader sees the text so far at each revision; the text is stored with the first batch
// a pace later, and whole once the turn ends.
TEST_F(ObserveTest, LongStreamedTextIsHeldAheadOfTheStore) {
  // The batches come from this thread alone: a run's reader would be a second writer of the
  // held texts, which the service never has (its reader both applies batches and writes texts by
  // their pace, as HeldTextIsStoredWhenTheRunsObservationsEnd shows).
  SetUpRun(false, /*adopt=*/false);
  // Filing makes this the service's live run for the runtime, which Apply needs to hold its texts,
  // without a reader beside this thread.
  ServicePeer::File(*svc_, runtime_, run_);
  auto piece = [&](const std::string& text) {
    harness::Observation o = Said("m1", text, "h1");
    o.Append = true;
    return o;
  };
  auto stored = [&] { return Reply(session_, "m1"); };
  // Reads as a client does, through ListMessages, which fills in the text held so far. The row's
  // id picks the message, since other items may be on the page.
  auto seen = [&] {
    api::ListMessagesRequest r;
    r.ID = session_;
    api::ListMessagesResult page = svc_->reads().ListMessages(base::Context(), r);
    for (const auto& m : *page.Items) {
      if (m->ID == stored().ID) return m->Text;
    }
    ADD_FAILURE() << "the reply is not listed";
    return std::string();
  };
  // Texts shorter than kWholeBelow are stored with each batch. Starting at exactly that length,
  // the first added piece already makes the text long enough to be held.
  const std::string head(LiveTexts::kWholeBelow, 'a');
  ASSERT_TRUE(Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", head, "h1")}));
  std::string text = head;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    text += std::to_string(i);
    ASSERT_TRUE(Apply({piece(std::to_string(i))}));
    EXPECT_EQ(seen(), text);
    EXPECT_EQ(stored().Text, head) << "the row keeps its text";
    // The row's revision moves with each piece although its text does not: 1 for the insert, then
    // 2, 3 and 4. A reader can so tell that there is more to fetch before the text itself is
    // stored.
    EXPECT_EQ(stored().Revision, i + 2);
  }
  // A pace later the next batch stores the text, and nothing more is stored within the next
  // pace.
  clock_.Advance(LiveTexts::kPace);
  text += "3";
  ASSERT_TRUE(Apply({piece("3")}));
  const std::string at_pace = stored().Text;
  EXPECT_EQ(at_pace, text) << "a pace later";
  ASSERT_TRUE(Apply({piece("4")}));
  EXPECT_EQ(stored().Text, at_pace) << "not again within the pace";
  text += "4";
  EXPECT_EQ(seen(), text);
  ASSERT_TRUE(Apply({Obs(K::KindTurnEnded, "h1")}));
  EXPECT_EQ(stored().Text, text) << "whole at the turn's end";
  EXPECT_EQ(seen(), text);
  // The insert and the five pieces 0 to 4 make 6. Storing the held text, at the pace or at the
  // turn's end, adds no revision, because readers were already given that text.
  EXPECT_EQ(stored().Revision, 6);
}

// A batch of streamed pieces moves only the run's observation sequence; a change of the run's
// readiness in a batch of pieces is stored with it.
TEST_F(ObserveTest, StreamedPiecesMoveTheRunsSequenceAndAReadinessWithThemIsStored) {
  SetUpRun();
  auto piece = [&](const std::string& text) {
    harness::Observation o = Said("m1", text, "h1");
    o.Append = true;
    return o;
  };
  const std::string head(LiveTexts::kWholeBelow, 'a');
  ASSERT_TRUE(Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", head, "h1")}));
  // The runtime's row before the pieces; the comparisons below show that a batch of pieces leaves
  // all these fields but ObsSeq alone.
  const model::Runtime was = Runtime(runtime_);
  ASSERT_NE(was.Readiness, model::Readiness::kAtPrompt);
  ASSERT_TRUE(Apply({piece("1"), piece("2")}));
  model::Runtime rt = Runtime(runtime_);
  EXPECT_EQ(rt.ObsSeq, seq_);
  EXPECT_EQ(rt.State, was.State);
  EXPECT_EQ(rt.Readiness, was.Readiness);
  EXPECT_EQ(rt.ObservedAt, was.ObservedAt);
  EXPECT_EQ(rt.LastSeq, was.LastSeq);
  EXPECT_EQ(rt.Error, was.Error);
  // The readiness stands between two pieces, so the batch is no longer one of pieces alone and
  // must store the whole state of the run, not just its sequence.
  ASSERT_TRUE(Apply({piece("3"), Obs(K::KindReady), piece("4")}));
  rt = Runtime(runtime_);
  EXPECT_EQ(rt.ObsSeq, seq_);
  EXPECT_EQ(rt.Readiness, model::Readiness::kAtPrompt);
  EXPECT_EQ(rt.State, model::RuntimeState::kReady);
  // Pieces that follow must not bring back the earlier readiness from a copy kept before the
  // change.
  ASSERT_TRUE(Apply({piece("5")}));
  EXPECT_EQ(Runtime(runtime_).Readiness, model::Readiness::kAtPrompt);
  EXPECT_EQ(Reply(session_, "m1").Revision, 6);
  EXPECT_EQ(Reply(session_, "m1").Text, head) << "the text is held ahead of the store";
}

// The rows a streamed message's batch used are kept for its next batch, and any other write
// between the two makes that batch read them again: it goes on from what the store holds, short
// text or long, and a run ended meanwhile takes no more of it.
TEST_F(ObserveTest, StreamedRowsKeptBetweenBatchesGiveWayToAnyOtherWrite) {
  auto piece = [&](const std::string& text, const std::string& turn = "h1") {
    harness::Observation o = Said("m1", text, turn);
    o.Append = true;
    return o;
  };
  // A case makes one write between two batches of a streamed message and says what the message
  // must then be. A batch that trusted its kept rows would overwrite or overlook that write.
  struct Case {
    std::string name;
    std::string head;  // the text the message starts with
    std::string turn;  // the harness turn it names
    // The other write, given the message's id.
    std::function<void(store::Tx&, const std::string&)> write;
    // What the message is after the next batch, given it before the write.
    std::function<void(const model::Message& before, const model::Message& after)> check;
  };
  const std::string long_head(LiveTexts::kWholeBelow, 'a');
  const std::vector<Case> cases = {
      {"the message's text and revision changed", "short", "h1",
       [](store::Tx& tx, const std::string& id) {
         tx.Exec(
             "UPDATE session_message SET text = 'edited', revision = revision + 10 WHERE id = ?",
             id);
       },
       [](const model::Message& before, const model::Message& after) {
         // The text goes on from the edited row. With the kept row the result would be short12! at
         // one revision more, instead of edited! at ten from the write and one from the piece.
         EXPECT_EQ(after.Text, "edited!");
         EXPECT_EQ(after.Revision, before.Revision + 11);
       }},
      {"a long message's revision changed", long_head, "h1",
       [](store::Tx& tx, const std::string& id) {
         tx.Exec("UPDATE session_message SET revision = revision + 10 WHERE id = ?", id);
       },
       [](const model::Message& before, const model::Message& after) {
         EXPECT_EQ(after.Revision, before.Revision + 11);
       }},
      {"the message's turn was stored", "short", "h2",
       [this](store::Tx& tx, const std::string&) {
         // No turn h2 is stored when the message starts, so the message has none and the kept rows
         // remember an empty turn. Once this row exists the next piece must look the turn up again
         // and bind the message to it.
         model::Turn t;
         t.ID = "tu_stored_meanwhile";
         t.SessionID = session_;
         t.RuntimeID = runtime_;
         t.ExtID = "h2";
         t.State = model::TurnState::kRunning;
         t.OpenedAt = clock_.Now();
         t.Seq = dal::NextSeq(tx, session_);
         dal::InsertTurn(tx, t);
       },
       [](const model::Message&, const model::Message& after) {
         EXPECT_EQ(after.TurnID, "tu_stored_meanwhile");
         EXPECT_EQ(after.Text, "short12!");
       }},
      {"the run ended", "short", "h1",
       [this](store::Tx& tx, const std::string&) {
         tx.Exec("UPDATE session_runtime SET state = ? WHERE id = ?", model::RuntimeState::kFailed,
                 runtime_);
       },
       [](const model::Message& before, const model::Message& after) {
         // The piece is dropped, not just left out of the text: the state is read from the store,
         // where the run is over, although the live run is still filed with the service.
         EXPECT_EQ(after.Revision, before.Revision) << "an ended run's text is not applied";
         EXPECT_EQ(after.Text, before.Text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpRun(false, /*adopt=*/false);
    ServicePeer::File(*svc_, runtime_, run_);
    ASSERT_TRUE(Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", c.head, c.turn)}));
    // The insert leaves no rows behind. This first piece looks the message up and leaves them, and
    // the second piece goes on from them, so two pieces are needed before the kept rows are really
    // in use.
    ASSERT_TRUE(Apply({piece("1", c.turn)}));
    ASSERT_TRUE(Apply({piece("2", c.turn)}));
    ASSERT_TRUE(run_->streamed) << "the rows are kept for the next batch";
    std::string text = c.head + "12";
    // A long text is held ahead of the store, so its row still has the head alone; only the short
    // texts can be compared here.
    if (c.head.size() < LiveTexts::kWholeBelow) EXPECT_EQ(Reply(session_, "m1").Text, text);
    const model::Message before = Reply(session_, "m1");
    // This commit goes past the conversation altogether, so the live run is not told of it. The
    // next batch has to notice by itself that something was written since.
    st_->Commit([&](store::Tx& tx) { c.write(tx, before.ID); });
    ASSERT_TRUE(Apply({piece("!", c.turn)}));
    const model::Message after = Reply(session_, "m1");
    c.check(before, after);
  }
}

// A batch that only goes on with a stored message's text in a busy turn wakes the history's
// watchers and the live upload, and no status listener; a new message, a readiness or a text at
// the prompt wakes them all.
TEST_F(ObserveTest, ATextGoingOnInABusyTurnWakesNoStatusListener) {
  SetUpRun();
  auto piece = [&](const std::string& id, const std::string& text) {
    harness::Observation o = Said(id, text, "h1");
    o.Append = true;
    return o;
  };
  ASSERT_TRUE(Apply({Obs(K::KindTurnOpened, "h1"), Said("m1", "a", "h1")}));
  struct Case {
    std::string name;
    std::vector<harness::Observation> batch;
    bool status;  // the status listeners are woken
  };
  // In turn: each batch goes on from the one before.
  const std::vector<Case> cases = {
      {"a piece of a stored message", {piece("m1", "b"), piece("m1", "c")}, false},
      {"a stored message's whole text", {Said("m1", "abc", "h1")}, false},
      {"a new message", {Said("m2", "x", "h1")}, true},
      {"pieces of two stored messages", {piece("m1", "d"), piece("m2", "y")}, false},
      {"a piece with the prompt", {piece("m1", "e"), Obs(K::KindReady)}, true},
      {"a piece at the prompt", {piece("m1", "f")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signals are fetched before the batch, and it is these very objects that are asked
    // afterwards whether they were notified.
    std::shared_ptr<base::Signal> status = svc_->statuses().Changed();
    std::shared_ptr<base::Signal> texts = svc_->statuses().TextsChanged();
    std::shared_ptr<base::Signal> history = svc_->changes(session_);
    api::WaitSessionsRequest r;
    // Asking for changes after the count taken before the batch makes the poll return just what
    // this batch changed.
    r.After = svc_->statuses().StatusCount();
    ASSERT_TRUE(Apply(c.batch));
    EXPECT_EQ(status->Notified(), c.status);
    EXPECT_EQ(texts->Notified(), !c.status);
    EXPECT_TRUE(history->Notified());
    // The status poll lists the session only for a status change, the live upload's for both.
    EXPECT_EQ(svc_->statuses().WaitSessions(base::Context(), r).GetItems().size(),
              c.status ? 1u : 0u);
    const auto all = svc_->statuses().WaitSessions(base::Context(), r, /*texts=*/true);
    ASSERT_EQ(all.GetItems().size(), 1u);
    EXPECT_EQ(all.GetItems()[0]->ID, session_);
  }
  // The pieces add up over the cases: a, then b and c, the whole text abc in place of the same,
  // then d, e and f.
  EXPECT_EQ(Reply(session_, "m1").Text, "abcdef");
  EXPECT_EQ(Reply(session_, "m2").Text, "xy");
}

// Through the run's reader: while a text is held, the reader waits for its pace on the service's
// clock; when the run's observations end, the text is stored whole before the run counts as
// applied.
TEST_F(ObserveTest, HeldTextIsStoredWhenTheRunsObservationsEnd) {
  SetUpRun();
  const std::string head(LiveTexts::kWholeBelow, 'a');
  queued_->q->Send(Obs(K::KindTurnOpened, "h1"), base::Context());
  queued_->q->Send(Said("m1", head, "h1"), base::Context());
  // Waiting here keeps the piece out of the batch that inserts the message. Sent together, the two
  // would collapse into one insert of the whole text, and nothing would be held.
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  harness::Observation more = Said("m1", "!", "h1");
  more.Append = true;
  queued_->q->Send(std::move(more), base::Context());
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  // The reader must be asleep on the held text's pace before the clock moves, or the advance could
  // go by before the wait starts.
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Reply(session_, "m1").Text, head);
  // Its pace passes: the text is stored (by the reader's own look, or by the next batch should
  // that come first) and the reader reads on.
  clock_.Advance(LiveTexts::kPace);
  // An observation without text gives the test something to wait for after the pace. It carries no
  // tokens, so it leaves the turn's context figures as they are.
  queued_->q->Send(Obs(K::KindContext, "h1"), base::Context());
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  EXPECT_EQ(Reply(session_, "m1").Text, head + "!");
  harness::Observation later = Said("m1", "?", "h1");
  later.Append = true;
  queued_->q->Send(std::move(later), base::Context());
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  EXPECT_EQ(Reply(session_, "m1").Text, head + "!") << "the last piece waits for its pace";
  queued_->q->Close();
  // Closing the queue ends the run's observations. Since the held text is stored before applied is
  // signalled, the row can be read right after this wait without advancing the clock.
  ASSERT_TRUE(run_->applied->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_EQ(Reply(session_, "m1").Text, head + "!?");
}

// Through the run's reader: after a batch of held text, the text's next pieces wait for what
// ends them without a batch of their own; what follows them comes in the same batch, and the
// stored rows are those the pieces one by one would leave.
TEST_F(ObserveTest, PiecesAfterAHeldBatchGoWithWhatEndsThem) {
  SetUpRun();
  const std::string head(LiveTexts::kWholeBelow, 'a');
  auto piece = [this](const std::string& text) {
    harness::Observation o = Said("m1", text, "h1");
    o.Append = true;
    return o;
  };
  // Each batch after the first text: its messages' texts, else its observations' kinds.
  std::vector<std::vector<std::string>> batches;
  std::mutex mu;                   // guards batches
  // The opening and the head may reach the reader as one batch or as two, so recording starts only
  // after both are in.
  std::atomic<bool> armed{false};  // the batches before the first held one are in
  // The two promises make the reader and the test meet: entered tells that the first held batch is
  // under way, queued that all that follows it is waiting in the queue.
  std::promise<void> entered, queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& b) {
    std::vector<std::string> seen;
    for (const harness::Observation& o : b) {
      seen.push_back(o.Kind == K::KindMessage ? o.Text : fmt::format("kind {}", int(o.Kind)));
    }
    if (!armed) return;
    bool first_held = false;
    {
      std::lock_guard lock(mu);
      batches.push_back(seen);
      first_held = batches.size() == 1;
    }
    // The next pieces and what ends them are all queued while the first held batch commits.
    if (first_held) {
      // Holding the reader here removes the race between its next read and the sends below. It
      // happens for the first recorded batch alone, as a second set_value on the same promise
      // would throw. The mutex is released before the wait.
      entered.set_value();
      all_queued.wait();
    }
  });
  queued_->q->Send(Obs(K::KindTurnOpened, "h1"), base::Context());
  queued_->q->Send(Said("m1", head, "h1"), base::Context());
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  armed = true;
  queued_->q->Send(piece("!"), base::Context());
  entered.get_future().wait();
  queued_->q->Send(piece("?"), base::Context());
  queued_->q->Send(piece("."), base::Context());
  queued_->q->Send(Obs(K::KindContext, "h1"), base::Context());
  queued.set_value();
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], std::vector<std::string>{"!"});
    // The two pieces are joined into one text, and the context report that ends them shares their
    // batch, so they cost no commit of their own.
    EXPECT_EQ(batches[1],
              (std::vector<std::string>{"?.", fmt::format("kind {}", int(K::KindContext))}));
  }
  const model::Message m = Reply(session_, "m1");
  EXPECT_EQ(m.Text, head) << "the pieces wait for their pace";
  // Revision 1 is the head's insert, 2 the first held piece and 3 the joined pair. One by one the
  // pieces would have made 4.
  EXPECT_EQ(m.Revision, 3) << "one update a batch";
  queued_->q->Close();
  ASSERT_TRUE(run_->applied->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  EXPECT_EQ(Reply(session_, "m1").Text, head + "!?.");
}

TEST_F(ObserveTest, FullBatchCarriesTheNextObservationOver) {
  SetUpRun(false, /*adopt=*/false);
  std::vector<size_t> sizes;
  std::mutex mu;  // guards sizes
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& b) {
    std::lock_guard lock(mu);
    sizes.push_back(b.size());
  });
  for (int i = 0; i < 71; ++i) {
    queued_->q->Send(Said(fmt::format("m{}", i), "t"), base::Context());
    // Updates of the batch's last message still collapse into it.
    if (i == 63) queued_->q->Send(Said("m63", "t2"), base::Context());
  }
  ServicePeer::Adopt(*svc_, runtime_, run_);
  Await(runtime_, [&](const model::Runtime& r) { return r.ObsSeq == seq_; });
  EXPECT_EQ(Messages(session_).size(), 71u);
  std::lock_guard lock(mu);
  // The 72 observations sent make 71 after the collapse. Reading m64 shows that m63 is finished;
  // it does not fit any more and must open the next batch, which holds m64 to m70, rather than be
  // lost.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 7}));
}

TEST_F(ObserveTest, RunFailureSkipsTheRestAndReleasesTheRun) {
  SetUpRun();
  Apply({Obs(K::KindTurnOpened, "h1")});
  const model::Request question = AddRequest(TurnOf("h1")->ID);
  const model::Request approval = AddRequest(TurnOf("h1")->ID, "approval");
  harness::Observation failed = Obs(K::KindRuntimeFailed);
  failed.Error = "agent lost";
  // The opening has number 1, the failure 2 and the message 3. The run is over at 2, so ObsSeq
  // stops there and the message leaves no row.
  Apply({failed, Said("m1", "after")});
  model::Runtime rt = Runtime(runtime_);
  EXPECT_EQ(rt.State, model::RuntimeState::kFailed);
  EXPECT_EQ(rt.EndReason, model::EndReason::kOther);
  EXPECT_EQ(rt.ObsSeq, 2) << "the message after the failure is not applied";
  EXPECT_TRUE(Notes("turn-failed").size() == 1u);
  EXPECT_EQ(Messages(session_).size(), 1u) << "only the note";
  EXPECT_EQ(TurnOf("h1")->State, model::TurnState::kFailed);
  EXPECT_EQ(TurnOf("h1")->EndReason, model::EndReason::kOther);
  EXPECT_EQ(RequestNow(question.ID).State, model::RequestState::kExpired);
  EXPECT_EQ(RequestNow(question.ID).ClosedReason, "runtime_ended");
  // The end of the run expires the question, whose asker is gone, but not the approval: the two
  // kinds are closed by different rules.
  EXPECT_EQ(RequestNow(approval.ID).State, model::RequestState::kOpen);
  EXPECT_EQ(ServicePeer::Run(*svc_, runtime_), nullptr);
  EXPECT_EQ(turns_ended_.load(), 1);
}

TEST_F(ObserveTest, CountersAndBackgroundOnAnEndedRuntime) {
  SetUpRun();
  harness::Observation ctx = Obs(K::KindContext);
  ctx.Tokens = 500;
  ctx.Window = 1000;
  Apply({ctx});
  EXPECT_EQ(run_->tokens.load(), 500);
  // Zero tokens mean different things by kind: in a compaction report no count was given, so the
  // old one stays, while in a context report the count really is zero. A window of zero keeps the
  // known 1000 in both.
  harness::Observation none = Obs(K::KindCompaction);
  harness::Observation zero = Obs(K::KindContext);
  Apply({none});
  EXPECT_EQ(run_->tokens.load(), 500) << "a compaction without tokens leaves the count";
  Apply({zero});
  EXPECT_EQ(run_->tokens.load(), 0);
  EXPECT_EQ(run_->window.load(), 1000);

  // The row is ended by hand and the live run is left in place, which gives the state of a report
  // arriving after the runtime's end.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt = *dal::GetRuntime(tx, runtime_);
    rt.State = model::RuntimeState::kExited;
    dal::UpdateRuntime(tx, rt);
  });
  const int64_t before_seq = Runtime(runtime_).ObsSeq;
  const int64_t count = svc_->statuses().StatusCount();
  harness::Observation bg = Obs(K::KindBackground);
  bg.Background = 3;
  // The count still reaches the live run and wakes the status listeners, though the ended
  // runtime's row is left as it was, its ObsSeq included.
  Apply({bg});
  EXPECT_EQ(run_->background.load(), 3);
  EXPECT_EQ(Runtime(runtime_).ObsSeq, before_seq);
  EXPECT_GT(svc_->statuses().StatusCount(), count);
}

// ---- turns ----

TEST_F(ObserveTest, TurnEnds) {
  struct Case {
    const char* name;
    K kind;
    harness::EndReason end;
    std::string error;
    model::TurnState state;
    model::EndReason reason;
    std::string note;  // the host kind of the one note expected, if any
    std::string text;
    std::string closed;
  };
  using S = model::TurnState;
  using R = model::EndReason;
  // The error text counts as a stop only when it is exactly the lower-case word; with a capital it
  // is an ordinary error. An end reason outside the known values falls back to the plain outcome
  // of the observation's kind, here completed.
  const std::vector<Case> cases = {
      {"interrupted", K::KindTurnFailed, harness::EndUnset, "interrupted", S::kFailed, R::kStopped,
       "stopped", "The turn was stopped.", "interrupted"},
      {"capital Interrupted", K::KindTurnFailed, harness::EndUnset, "Interrupted", S::kFailed,
       R::kOther, "turn-failed", "The turn stopped on an error.", "turn_failed"},
      {"ended without reason", K::KindTurnEnded, harness::EndUnset, "", S::kEnded, R::kCompleted,
       "", "", "turn_ended"},
      {"ended beyond the table", K::KindTurnEnded, static_cast<harness::EndReason>(12), "",
       S::kEnded, R::kCompleted, "", "", "turn_ended"},
      {"limited", K::KindTurnFailed, harness::EndLimited, "x", S::kFailed, R::kLimited,
       "turn-failed", "The turn stopped on an error: the usage limit was reached.", "turn_failed"},
      {"unreachable", K::KindTurnFailed, harness::EndUnreachable, "x", S::kFailed, R::kUnreachable,
       "sign-in", "", "turn_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own session, so the notes found below are those of this case alone.
    SetUpRun();
    Apply({Obs(K::KindTurnOpened, "h1")});
    const model::Request q = AddRequest(TurnOf("h1")->ID);
    harness::Observation end = Obs(c.kind, "h1");
    end.End = c.end;
    end.Error = c.error;
    Apply({end});
    std::optional<model::Turn> t = TurnOf("h1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->State, c.state);
    EXPECT_EQ(t->EndReason, c.reason);
    EXPECT_EQ(RequestNow(q.ID).ClosedReason, c.closed);
    std::vector<model::Message> notes;
    for (const model::Message& m : Messages(session_)) {
      if (m.Author == model::Author::kHost) notes.push_back(m);
    }
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].HostKind, c.note);
      // A case with a note but no text leaves the wording unchecked.
      if (!c.text.empty()) {
        EXPECT_EQ(notes[0].Text, c.text);
      }
      EXPECT_EQ(notes[0].TurnID, t->ID);
    }
    const model::Runtime rt = Runtime(runtime_);
    EXPECT_EQ(rt.Readiness, model::Readiness::kAtPrompt);
    // Only a failed turn passes its reason on to the runtime; after a turn that ended well the
    // runtime's reason stays unknown.
    EXPECT_EQ(rt.EndReason, c.state == S::kFailed ? c.reason : R::kUnknown);
  }
}

TEST_F(ObserveTest, OpeningSupersedesAndReadinessWaitsOnRequests) {
  SetUpRun();
  Apply({Obs(K::KindTurnOpened, "h1")});
  const model::Request q = AddRequest(TurnOf("h1")->ID);
  {
    std::lock_guard lock(run_->input);
    // The bookkeeping names h1 as the turn of this input. When h2 supersedes h1 the entry must go,
    // or it would go on pointing at a turn that is over.
    run_->turns["x"] = "h1";
  }
  Apply({Obs(K::KindTurnOpened, "h2")});
  EXPECT_EQ(TurnOf("h1")->State, model::TurnState::kSuperseded);
  EXPECT_EQ(TurnOf("h1")->EndReason, model::EndReason::kOther);
  EXPECT_EQ(RequestNow(q.ID).ClosedReason, "turn_superseded");
  EXPECT_EQ(turns_ended_.load(), 1) << "superseding ends a turn";
  {
    std::lock_guard lock(run_->input);
    EXPECT_TRUE(run_->turns.empty());
  }
  // An open question makes the ready harness wait on the person.
  AddRequest(TurnOf("h2")->ID);
  Apply({Obs(K::KindReady)});
  // The harness reports that it is ready, but an unanswered question of the running turn makes the
  // runtime wait on the person, and the session's status follows from that.
  EXPECT_EQ(Runtime(runtime_).Readiness, model::Readiness::kWaiting);
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, session_), api::SessionStatus::NEEDS_YOU);
}

TEST_F(ObserveTest, SubmittedTextBindsOnlyTheNewestPersonMessage) {
  SetUpRun();
  InsertPerson("  do it \n");
  harness::Observation open = Obs(K::KindTurnOpened, "h1");
  // The stored text has spaces and a line break around it; the comparison ignores them, so the
  // message is still found and bound to the turn.
  open.Submitted = "do it";
  Apply({open});
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].TurnID, TurnOf("h1")->ID);

  SetUpRun();
  InsertPerson("older");
  // The newest message already belongs to another turn. The search must stop at it and not go back
  // to the older one, although that one's text is equal to the submitted text.
  InsertPerson("newest", "tu_elsewhere");
  harness::Observation again = Obs(K::KindTurnOpened, "h1");
  again.Submitted = "older";
  Apply({again});
  for (const model::Message& m : Messages(session_)) {
    if (m.Text == "older") {
      EXPECT_TRUE(m.TurnID.empty());
    }
  }

  // A turn the harness opened itself takes neither message nor input.
  SetUpRun();
  auto given = std::make_shared<LiveRun::Given>();
  given->commandID = "c1";
  {
    std::lock_guard lock(run_->input);
    run_->next = given;
    run_->message = "ms_x";
  }
  harness::Observation own = Obs(K::KindTurnOpened, "h1");
  // With the agent as its source the turn did not come from the person's input, so the waiting
  // input and message stay for the turn they will really open.
  own.Source = harness::SourceAgent;
  Apply({own});
  std::lock_guard lock(run_->input);
  EXPECT_EQ(run_->next, given);
  EXPECT_EQ(run_->message, "ms_x");
  EXPECT_EQ(TurnOf("h1")->Source, model::TurnSource::kHarness);
}

TEST_F(ObserveTest, StoppedNotesOfCutTurns) {
  SetUpRun(/*stopped=*/true);
  Apply({Obs(K::KindTurnOpened, "h1"), Obs(K::KindTurnOpened, "h2")});
  // h2 superseded h1: open one more running turn beside it by hand.
  st_->Commit([&](store::Tx& tx) {
    model::Turn t = *dal::TurnByExt(tx, runtime_, "h1");
    // In the normal course one runtime has one running turn, since opening h2 closed h1. Setting
    // h1 running again gives the conversation's end two turns to cut.
    t.State = model::TurnState::kRunning;
    dal::UpdateTurn(tx, t);
  });
  run_->stoppedBy("mia");
  run_->stoppedFor("quit");
  st_->Commit([&](store::Tx& tx) {
    ObservePeer::EndAndSay(*svc_, tx, run_, *dal::GetRuntime(tx, runtime_));
  });
  std::vector<model::Message> notes = Notes("stopped");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Text, "The turn was stopped: quav quit.");
  EXPECT_EQ(notes[0].Args(), (std::map<std::string, std::string>{{"by", "mia"}, {"why", "quit"}}));
  // Who stopped the run and why are told once, with the first cut turn. The second note has the
  // plain sentence and no arguments.
  EXPECT_EQ(notes[1].Text, "The turn was stopped.");
  EXPECT_FALSE(notes[1].Args());
}

// ---- messages and run state ----

TEST_F(ObserveTest, MessageRevisionsAndTheirTurn) {
  SetUpRun();
  Apply({Said("m1", "a", "h1")});
  EXPECT_TRUE(Messages(session_)[0].TurnID.empty()) << "its turn is not stored yet";
  const int64_t first = Messages(session_)[0].Seq;
  Apply({Obs(K::KindTurnOpened, "h1")});
  // The message names the same harness turn as before, but the turn is stored by now, so this
  // update binds it. The next batch finds the turn already set and keeps it.
  Apply({Said("m1", "ab", "h1")});
  Apply({Said("m1", "abc", "h1")});
  std::vector<model::Message> ms = Messages(session_);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Revision, 3);
  EXPECT_EQ(ms[0].Text, "abc");
  EXPECT_EQ(ms[0].TurnID, TurnOf("h1")->ID);
  EXPECT_GT(ms[0].Seq, first);
}

TEST_F(ObserveTest, ContextReachesOnlyAnEndedTurnThatDiffers) {
  SetUpRun();
  Apply({Obs(K::KindTurnOpened, "h1"), Obs(K::KindTurnEnded, "h1")});
  harness::Observation c = Obs(K::KindContext);
  c.Tokens = 100;
  c.Window = 2000;
  Apply({c});
  EXPECT_EQ(TurnOf("h1")->ContextTokens, 100);
  EXPECT_EQ(TurnOf("h1")->ContextWindow, 2000);
  const int64_t seq = TurnOf("h1")->Seq;
  harness::Observation same = Obs(K::KindContext);
  // No window is given, so the turn's own 2000 is used for the comparison. Tokens and window are
  // then both equal, and the method returns before it takes a new position.
  same.Tokens = 100;
  Apply({same});
  EXPECT_EQ(TurnOf("h1")->Seq, seq) << "nothing changed, nothing written";
  // A report of zero tokens is left out before anything is compared, so it cannot wipe the figures
  // of the ended turn.
  harness::Observation zero = Obs(K::KindContext);
  Apply({zero});
  EXPECT_EQ(TurnOf("h1")->ContextTokens, 100);
}

TEST_F(ObserveTest, ActivityStopsAtStopping) {
  SetUpRun();
  harness::Observation retry = Obs(K::KindActivity);
  retry.Activity = harness::ActivityRetrying;
  retry.Attempt = 2;
  retry.Attempts = 5;
  retry.End = harness::EndOther;
  Apply({retry});
  std::optional<model::Activity> a = run_->report().Activity;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, model::RuntimeActivity::kRetrying);
  EXPECT_EQ(a->Reason, model::EndReason::kOther);
  EXPECT_EQ(a->Attempt, 2);

  // From here on the run shows that it is stopping, and what the harness reports about its
  // activity must not cover that.
  run_->stopping(clock_.Now());
  harness::Observation waiting = Obs(K::KindActivity);
  waiting.Activity = harness::ActivityWaitingNetwork;
  Apply({waiting});
  EXPECT_EQ(run_->report().Activity->Kind, model::RuntimeActivity::kStopping);
  std::optional<diag::Diagnostics::Snapshot> d = ServicePeer::Diag(*svc_, session_, runtime_);
  (void)d;  // the diagnostics record belongs to runs the service started itself
}

TEST_F(ObserveTest, SettingsEditTheLiveRecordAndStoreCommandsPerVersion) {
  SetUpRun();
  harness::Observation commands = Obs(K::KindCommands);
  commands.Commands = {harness::Command{"/review", "reviews", "", {}}};
  harness::Observation s1 = Obs(K::KindSettings);
  s1.Model = "m-a";
  s1.Effort = "high";
  s1.Version = "1.0";
  // The commands arrive before the version is known and are kept until the settings name it. The
  // live record has no version yet, so 1.0 counts as a change and stores the catalogue.
  Apply({commands, s1});
  auto catalog = [&] {
    std::optional<dal::FoundCatalog> c;
    st_->Read([&](store::Tx& tx) { c = dal::CatalogOf(tx, "echo", root_, ""); });
    return c;
  };
  ASSERT_TRUE(catalog());
  EXPECT_EQ(catalog()->Catalog.Version, "1.0");
  EXPECT_EQ(catalog()->Catalog.Commands.size(), 1u);
  const base::Time stored = catalog()->Catalog.UpdatedAt;

  // The clock moves so that storing the catalogue again would show as a later UpdatedAt.
  clock_.Advance(base::kSecond);
  harness::Observation s2 = Obs(K::KindSettings);
  s2.Model = "m-b";
  s2.Version = "1.0";
  s2.Mode = "plan";
  Apply({s2});
  model::Live l = run_->report();
  EXPECT_EQ(l.Model, "m-b");
  EXPECT_EQ(l.Effort, "high") << "an empty effort keeps the live one";
  EXPECT_EQ(l.PermissionMode, "plan");
  EXPECT_EQ(catalog()->Catalog.UpdatedAt, stored) << "the same version stores nothing again";
}

TEST_F(ObserveTest, ToolEditsAndFolderSetTheWorkPath) {
  SetUpRun();
  auto work_path = [&] {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, session_); });
    return s ? s->WorkPath : "";
  };
  harness::Observation tool = Obs(K::KindTool);
  tool.Tool = harness::Tool{};
  // The last edited path wins when a tool reports several.
  tool.Tool->Edits = {"/w/a.cc", "/w/b.cc"};
  Apply({tool});
  EXPECT_EQ(work_path(), "/w/b.cc");
  harness::Observation folder = Obs(K::KindFolder);
  folder.Path = "/w/sub";
  Apply({folder});
  EXPECT_EQ(work_path(), "/w/sub");
  harness::Observation empty = Obs(K::KindFolder);
  Apply({empty});
  EXPECT_EQ(work_path(), "/w/sub");
}

TEST_F(ObserveTest, RefusalIsToldOnce) {
  settings_.Set("refusal_model", std::string());  // no model to go on with
  SetUpRun();
  Apply({Obs(K::KindTurnOpened, "h1")});
  harness::Observation refusal = Obs(K::KindRefusal, "h1");
  refusal.Model = "fallback-1";
  refusal.Text = "  policy  ";
  // The refusal report has already written the note for h1 and recorded that turn as told, so the
  // refused end of the same turn writes neither a second refusal note nor a general failure note.
  harness::Observation end = Obs(K::KindTurnFailed, "h1");
  end.End = harness::EndRefused;
  Apply({refusal, end});
  std::vector<model::Message> notes = Notes("refusal-fallback");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text,
            "A safety classifier refused the request; the harness answers with fallback-1 from "
            "now on.");
  EXPECT_TRUE(Notes("turn-failed").empty());
  EXPECT_EQ(TurnOf("h1")->Model, "fallback-1") << "the fallback answered the turn";

  // A refused turn end without a refusal report tells it itself.
  Apply({Obs(K::KindTurnOpened, "h2")});
  harness::Observation end2 = Obs(K::KindTurnFailed, "h2");
  end2.End = harness::EndRefused;
  Apply({end2});
  EXPECT_EQ(Notes("refusal-fallback").size(), 2u);
}

TEST_F(ObserveTest, ConversationCommandResultAndWarningNotes) {
  SetUpRun();
  harness::Observation conv = Obs(K::KindConversation);
  conv.Conversation = "conv-1";
  harness::Observation archived = Obs(K::KindConversationArchived);
  archived.Conversation = "conv-0";
  archived.Text = "The conversation was archived.";
  harness::Observation result = Obs(K::KindCommandResult);
  result.Command = "/cost";
  result.Text = "";
  // The second offer does not start with a slash, so it is left out of the note's actions.
  result.Offers = {"/compact", "not a command"};
  harness::Observation warning = Obs(K::KindWarning);
  warning.Path = "/etc/x.json";
  warning.Text = "bad key";
  Apply({conv, archived, result, warning});
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, session_); });
  EXPECT_EQ(conversation, "conv-1");
  ASSERT_EQ(Notes("conversation-archived").size(), 1u);
  EXPECT_EQ(Notes("conversation-archived")[0].HostRef, "conv-0");
  ASSERT_EQ(Notes("command-result").size(), 1u);
  EXPECT_EQ(Notes("command-result")[0].Text, "The command gave no output.");
  EXPECT_EQ(Notes("command-result")[0].Actions, R"([{"kind":"command","value":"/compact"}])");
  ASSERT_EQ(Notes("config-warning").size(), 1u);
  // The warning is the fourth observation built, and its number is part of the note's ext id, so
  // different warnings make different notes. The archive note's ext id is fixed, which is why a
  // second report below finds the first note.
  EXPECT_EQ(Notes("config-warning")[0].ExtID, "obs:warning:4");
  // The same archive report again updates its note in place.
  harness::Observation again = archived;
  // The copy still has the old number and would be skipped as a replay; a new one makes it a fresh
  // report.
  again.Seq = ++seq_;
  again.Text = "Archived again.";
  Apply({again});
  ASSERT_EQ(Notes("conversation-archived").size(), 1u);
  EXPECT_EQ(Notes("conversation-archived")[0].Revision, 2);
}

// ---- host notes ----

TEST_F(ObserveTest, WriteHostUpdatesInPlaceAndRedacts) {
  SetUpRun();
  run_->secrets = {"s3cr3t-value"};
  ObservePeer::Note n;
  n.ext = "obs:test:1";
  n.kind = "test";
  n.turn = "h1";
  n.text = "uses s3cr3t-value";
  n.args["key"] = "s3cr3t-value here";
  auto write = [&](const ObservePeer::Note& note) {
    model::Message m;
    st_->Commit([&](store::Tx& tx) {
      m = ObservePeer::WriteHost(*svc_, tx, *dal::GetRuntime(tx, runtime_), note);
    });
    return m;
  };
  model::Message first = write(n);
  EXPECT_EQ(first.Text.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(first.HostArgs.find("s3cr3t-value"), std::string::npos);
  EXPECT_TRUE(first.TurnID.empty()) << "its turn is not stored yet";
  // A note equal to the stored one is not written again. Its position stays too, so readers
  // following the history are not sent the same note twice.
  model::Message same = write(n);
  EXPECT_EQ(same.Revision, 1);
  EXPECT_EQ(same.Seq, first.Seq);

  Apply({Obs(K::KindTurnOpened, "h1")});
  clock_.Advance(base::kSecond);
  n.text = "changed";
  model::Message changed = write(n);
  EXPECT_EQ(changed.Revision, 2);
  EXPECT_GT(changed.Seq, first.Seq);
  // The clock was moved by a second before this write, so an update that set the creation time
  // anew would be seen.
  EXPECT_EQ(changed.CreatedAt, first.CreatedAt);
  EXPECT_EQ(changed.HostKind, "test");
  EXPECT_EQ(changed.TurnID, TurnOf("h1")->ID);
  EXPECT_EQ(Messages(session_).size(), 1u);
}

TEST(HostNoteBuilders, Offered) {
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(fmt::format("/c{}", i));
  // The number of offers in one note is limited to 24; the rest are dropped.
  EXPECT_EQ(ObservePeer::Offered(thirty).size(), 24u);
  struct Case {
    std::string text;
    bool kept;
  };
  // A kept offer starts with a slash, has no space at either end, no second slash in its first
  // word, no line break and a bounded length. Texts that break a rule are dropped, not trimmed
  // into shape. A slash after the first word is an argument and does no harm.
  const std::vector<Case> cases = {
      {"/compact", true},
      {"/model opus-4 now", true},
      {" /compact", false},
      {"/compact ", false},
      {"/a/b", false},
      {"/a b/c", true},
      {"compact", false},
      {"/x\nthen", false},
      {"/" + std::string(200, 'y'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObservePeer::Offered({c.text}).size(), c.kept ? 1u : 0u) << "'" << c.text << "'";
  }
}

TEST(HostNoteBuilders, CommandAndWarningNotes) {
  harness::Observation o;
  o.Seq = 7;
  o.Command = "/cost";
  o.Text = " \n";
  ObservePeer::Note n = ObservePeer::CommandNote(o);
  EXPECT_EQ(n.kind, "command-result");
  EXPECT_EQ(n.ext, "obs:command:7");
  EXPECT_EQ(n.text, "The command gave no output.");
  EXPECT_EQ(n.ref, "/cost");
  o.TurnID = "h1";
  o.Text = "  $1  ";
  n = ObservePeer::CommandNote(o);
  // With a turn, the ext id is built from the command and its raw output, so the same result
  // reported again in that turn updates its note. Without a turn the observation's number has to
  // tell the results apart.
  EXPECT_EQ(n.ext, "obs:command:h1:" + Hash8({"/cost", "  $1  "}));
  EXPECT_EQ(n.text, "  $1  ") << "stored as it came";
  // This command name has a note of its own kind. Its ext id uses the number although a turn is
  // set, and empty output means that the goal is not met, not that there was no output.
  o.Command = "goal check";
  o.Text = "";
  n = ObservePeer::CommandNote(o);
  EXPECT_EQ(n.kind, "goal");
  EXPECT_EQ(n.ext, "obs:goal-check:7");
  EXPECT_EQ(n.text, "The goal is not met yet; the agent goes on.");
  EXPECT_EQ(n.args, (std::map<std::string, std::string>{{"check", "not_met"}}));

  harness::Observation w;
  w.Seq = 3;
  n = ObservePeer::WarningNote(w);
  EXPECT_EQ(n.kind, "warning");
  EXPECT_EQ(n.text, "The harness reported a warning.");
  // The path turns the warning into one about a configuration file. The text then moves to the
  // summary argument, and the note's sentence names the file instead.
  w.Path = "/c.toml";
  w.Text = "old key";
  n = ObservePeer::WarningNote(w);
  EXPECT_EQ(n.kind, "config-warning");
  EXPECT_EQ(n.ref, "/c.toml");
  EXPECT_EQ(n.text, "The harness warns about its configuration file /c.toml.");
  EXPECT_EQ(n.args, (std::map<std::string, std::string>{{"summary", "old key"}}));
}

TEST(HostNoteBuilders, RefusalNote) {
  struct Case {
    const char* name;
    std::string offer, model, live_model, answered_by;
    std::string actions;  // JSON of the actions, empty for none
    std::string text;
  };
  const std::string base = "A safety classifier refused the request.";
  const std::string fell =
      "A safety classifier refused the request; the harness answers with F "
      "from now on.";
  // Model names are compared without regard to case or surrounding spaces. An offer equal to the
  // fallback gives no action; one equal to the live model or the one that already answered gives a
  // choice without a value. Only an offer that differs from all three is put into the action and
  // asked about in the text.
  const std::vector<Case> cases = {
      {"offer is the fallback", " f ", "F", "L", "", "", fell},
      {"no offer, no fallback", "", "", "L", "", R"([{"kind":"set_model"}])", base},
      {"no offer, a fallback", "", "F", "L", "", R"([{"kind":"set_model"}])", fell},
      {"offer another", "O", "F", "L", "", R"([{"kind":"set_model","value":"O"}])",
       fell + " Go on with O instead?"},
      {"offer is the live model", "l", "F", "L", "", R"([{"kind":"set_model"}])", fell},
      {"offer answered already", "O", "", "L", "o", R"([{"kind":"set_model"}])", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Observation o;
    o.Seq = 4;
    o.TurnID = "h1";
    o.Model = c.model;
    model::Live live;
    live.Model = c.live_model;
    live.AnsweredBy = c.answered_by;
    ObservePeer::Note n = ObservePeer::RefusalNote(c.offer, o, live);
    EXPECT_EQ(n.kind, "refusal-fallback");
    EXPECT_EQ(n.ext, "obs:refusal:4");
    EXPECT_EQ(n.turn, "h1");
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.actions.empty() ? "" : model::JSONText(n.actions), c.actions);
  }
}

TEST(HostNoteBuilders, OneLineAndHash8) {
  std::string s300, s301;
  for (int i = 0; i < 300; ++i) s300 += "é";
  s301 = s300 + "x";
  // The limit counts characters, not bytes: this text has 300 characters in 600 bytes and passes
  // whole. One character more and it is cut to 299 plus the ellipsis, which makes 300 again.
  EXPECT_EQ(ObservePeer::OneLine(s300), s300);
  std::string cut;
  for (int i = 0; i < 299; ++i) cut += "é";
  EXPECT_EQ(ObservePeer::OneLine(s301), cut + "…");
  // The literal is split because a hex escape takes in all the hex digits that follow, and d is
  // one of them. Runs of spaces, line breaks and control characters become one space, and those at
  // the ends go.
  EXPECT_EQ(ObservePeer::OneLine(" a\tb\n\nc\x7f"
                                 "d "),
            "a b c d");
  // Where one part ends and the next begins counts in the hash, so different splits of the same
  // letters do not collide by construction.
  EXPECT_NE(Hash8({"a", "b"}), Hash8({"ab"}));
  EXPECT_EQ(Hash8({"a", "b"}).size(), 16u);
}

// ---- the live run's record ----

TEST(LiveRunTest, PendingSettings) {
  LiveRun r;
  r.pend({"m1", "", ""}, {"was1", "", ""});
  r.pend({"m2", "", ""}, {"was2", "", ""});
  auto taken = r.takePending();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first.Model, "m2");
  // Two changes before a take merge into one: the newest wish, with the value from before the
  // first change. Going back after a failure must lead to was1, since was2 was itself only
  // pending.
  EXPECT_EQ(taken->second.Model, "was1");

  // A change of the mode alone is pending for the run but is not shown as pending in its report.
  r.pend({"", "", "plan"}, {"", "", "ask"});
  EXPECT_TRUE(r.hasPending());
  EXPECT_FALSE(r.report().Pending);
  r.takePending();

  r.pend({"m3", "", ""}, {"a", "", ""});
  // Settings put back after a failed try fill only what a newer change left empty. Model m3 was
  // chosen since, so it stays, while the effort and mode come from the older set.
  r.repend({"old", "e1", "edits"}, {"x", "y", "z"});
  taken = r.takePending();
  EXPECT_EQ(taken->first.Model, "m3");
  EXPECT_EQ(taken->first.Effort, "e1");
  EXPECT_EQ(taken->first.Mode, "edits");

  r.pend({"m4", "", ""}, {"", "", ""});
  r.unpend();
  EXPECT_EQ(r.report().PendingModel, "m4") << "a change is still pending";
}

TEST(LiveRunTest, NextStart) {
  struct Case {
    const char* name;
    std::string session_model, preference, pending;
    std::string want;
  };
  // The wanted value is the model to show for the next start, empty when there is nothing to tell:
  // the session has no choice, it equals what the run was started with, or a pending change will
  // apply it to this run anyway.
  const std::vector<Case> cases = {
      {"same as the run", "m", "m", "", ""},
      {"another model", "n", "m", "", "n"},
      {"another model but a change pending", "n", "m", "p", ""},
      {"no choice", "", "m", "", ""},
      {"case counts", "M", "m", "", "M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRun r;
    r.preferences.Model = c.preference;
    r.live.PendingModel = c.pending;
    model::Session s;
    s.Model = c.session_model;
    EXPECT_EQ(r.nextStart(s).Model, c.want);
  }
}

TEST(LiveRunTest, ActivityStopAndUnstop) {
  LiveRun r;
  const base::Time t0 = base::FromUnixMilli(1000);
  r.setActivity(model::Activity{model::RuntimeActivity::kFetchingMemory, 0, 0, t0, {}}, false);
  // Stopping hands back the activity it covered, which unstop takes to restore it if the stop does
  // not happen. A wait for memory is not restored, as it ended when the stop began.
  std::optional<model::Activity> was = r.stopping(t0);
  r.setActivity(model::Activity{model::RuntimeActivity::kRetrying, 1, 2, t0, {}}, false);
  EXPECT_EQ(r.report().Activity->Kind, model::RuntimeActivity::kStopping);
  r.unstop(was);
  EXPECT_FALSE(r.report().Activity) << "a memory wait is over once the stop began";

  was = r.stopping(t0);
  // With true the activity is set even while stopping. The goal set next is therefore newer than
  // the stop, and unstop must leave it there instead of putting the older, empty activity back.
  r.setActivity(std::nullopt, true);  // the turn ended
  r.setActivity(model::Activity{model::RuntimeActivity::kGoal, 0, 0, t0, {}}, true);
  r.unstop(was);
  EXPECT_EQ(r.report().Activity->Kind, model::RuntimeActivity::kGoal);
}

TEST(LiveRunTest, AbsentRecordAndSubagents) {
  // The static helpers accept an empty pointer, as observations can arrive for a runtime without a
  // live run. They then answer from their arguments or with an empty value, and edit does not call
  // its function.
  std::shared_ptr<LiveRun> none;
  EXPECT_EQ(LiveRun::subagent(none, "a1", "Scout"), "Scout");
  EXPECT_EQ(LiveRun::subagentLabel(none, "a1"), "a1");
  EXPECT_EQ(LiveRun::inBackground(none), 0);
  EXPECT_FALSE(LiveRun::refusalSaid(none, ""));
  EXPECT_EQ(LiveRun::takeCompaction(none), "");
  EXPECT_FALSE(LiveRun::hasPending(none));
  LiveRun::edit(none, [](model::Live&) { ADD_FAILURE(); });

  auto r = std::make_shared<LiveRun>();
  EXPECT_TRUE(LiveRun::refusalSaid(r, "")) << "no refusal recorded reads as the empty turn";
  LiveRun::saidRefusal(r, "h1");
  EXPECT_TRUE(LiveRun::refusalSaid(r, "h1"));
  EXPECT_FALSE(LiveRun::refusalSaid(r, "h2"));
  EXPECT_EQ(LiveRun::subagent(r, "a1", "Scout"), "Scout");
  // An empty name asks for the one remembered from the call before. Agent a2 was not named, so its
  // label is its id.
  EXPECT_EQ(LiveRun::subagent(r, "a1", ""), "Scout");
  EXPECT_EQ(LiveRun::subagentLabel(r, "a2"), "a2");
  LiveRun::subagentStatus(r, "a9", "done");
  EXPECT_FALSE(LiveRun::subagentsRunning(r));
  LiveRun::subagentStatus(r, "a1", "running");
  LiveRun::subagentStatus(r, "a2", "running");
  r->background = 5;
  // The larger of the reported count and the number of running subagents is taken: 5 against 2
  // gives 5, then 1 against 3 gives 3, and 1 against 2 gives 2 after a3 failed.
  EXPECT_EQ(LiveRun::inBackground(r), 5);
  LiveRun::subagentStatus(r, "a3", "running");
  r->background = 1;
  EXPECT_EQ(LiveRun::inBackground(r), 3);
  LiveRun::subagentStatus(r, "a3", "failed");
  EXPECT_EQ(LiveRun::inBackground(r), 2);
  r->compaction = "obs:compaction:1";
  EXPECT_EQ(LiveRun::takeCompaction(r), "obs:compaction:1");
  // Taking clears the value, so one compaction's note is picked up once.
  EXPECT_EQ(LiveRun::takeCompaction(r), "");
}

TEST_F(ObserveTest, BackgroundOnlyAtThePrompt) {
  SetUpRun();
  run_->background = 2;
  model::Runtime rt = Runtime(runtime_);
  rt.Readiness = model::Readiness::kBusy;
  // The count stays 2 on the live run throughout; it is given out only while the runtime is at its
  // prompt and has not ended.
  EXPECT_FALSE(ObservePeer::BackgroundOf(*svc_, rt));
  rt.Readiness = model::Readiness::kAtPrompt;
  EXPECT_EQ(ObservePeer::BackgroundOf(*svc_, rt), 2);
  rt.State = model::RuntimeState::kExited;
  EXPECT_FALSE(ObservePeer::BackgroundOf(*svc_, rt));
}

}  // namespace
}  // namespace quav::session::service
