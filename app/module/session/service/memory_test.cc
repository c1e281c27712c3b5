// Message delivery with memory recall and the memory windows, on a real store, the pipes launcher
// running the loop-back harness program and the echo adapter, with an in-memory memory source.
#include "app/port/memory.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "app/module/session/service/service_testing.h"
#include "app/port/errors.h"
#include "app/port/link.h"
#include "app/port/testing/link.h"
#include "app/port/testing/memory.h"
#include "server/api/model/device_memory.h"

namespace quav::session::service {

namespace {

// The injection the window of (session, runtime, key) keeps for a later input, by its id.
std::optional<std::string> Late(Service& s, const std::string& session, const std::string& runtime,
                                const std::string& key) {
  std::optional<Injection> in = s.delivery().windows().late({session, runtime, key});
  if (!in) return std::nullopt;
  return in->ID;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A memory source with scripted answers; Submit can be held until the service's scope ends.
class FakeMemory : public port::testing::FakeMemorySource {
 public:
  // Records the prompt first, so Prompt can return while the answer is still held back. The flags
  // then choose between holding, failing with ErrNoAnswer and answering accept_.
  bool Submit(const base::Context& ctx, const port::PromptInfo& prompt) override {
    std::unique_lock lock(mu_);
    prompts_.push_back(prompt);
    cv_.notify_all();
    if (hold_) {
      // The predicate is false for good, so only the end of ctx lets this wait finish.
      base::Wait(cv_, lock, ctx, [] { return false; });
      asked_to_end_ = true;
      cv_.notify_all();
      // Holds on even after being asked to end. That gives a test time to see whether Stop waits
      // for this call; the lock is free meanwhile, so Release can get in.
      cv_.wait(lock, [&] { return released_; });
      submit_returned_ = true;
    }
    if (no_answer_) throw base::Error(port::ErrNoAnswer);
    return accept_;
  }
  std::vector<port::ChosenMemory> Chosen(const std::string&, const std::string&,
                                         const std::vector<std::string>& refs) override {
    std::vector<port::ChosenMemory> out;
    for (const std::string& r : refs) out.push_back({r, "title of " + r, "text of " + r});
    return out;
  }
  // The n-th prompt (from 1), once it was submitted.
  port::PromptInfo Prompt(size_t n) {
    // After ten seconds the expectation fails and an empty prompt is returned, so a failed test
    // does not read past the end of the list.
    std::unique_lock lock(mu_);
    base::Wait(cv_, lock, base::Context().WithTimeout(10 * base::kSecond),
               [&] { return prompts_.size() >= n; });
    EXPECT_GE(prompts_.size(), n);
    return prompts_.size() >= n ? prompts_[n - 1] : port::PromptInfo{};
  }
  void AwaitAskedToEnd() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(base::Wait(cv_, lock, base::Context().WithTimeout(10 * base::kSecond),
                           [&] { return asked_to_end_; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool SubmitReturned() {
    std::lock_guard lock(mu_);
    return submit_returned_;
  }

  // Some tests set the flags without it, before the service that reads them is made.
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::vector<port::PromptInfo> prompts_;
  bool accept_ = true;
  bool no_answer_ = false;
  bool hold_ = false;
  bool asked_to_end_ = false;
  bool released_ = false;
  bool submit_returned_ = false;
};

// Joins the JSON by hand and escapes nothing, so the arguments must hold no quotes or backslashes.
// Refs {"a@1", "b@1"} become ["a@1","b@1"]. Texts are passed on their own, so a test can build a
// body whose two lists differ in length.
std::string Body(const port::PromptInfo& p, const std::string& id,
                 const std::vector<std::string>& refs, const std::vector<std::string>& texts) {
  std::string out = "{\"injection_id\":\"" + id + "\",\"session_id\":\"" + p.SessionID +
                    "\",\"runtime_id\":\"" + p.RuntimeID + "\",\"turn\":\"" + p.Turn +
                    "\",\"refs\":[";
  for (size_t i = 0; i < refs.size(); ++i) out += (i ? ",\"" : "\"") + refs[i] + "\"";
  out += "],\"texts\":[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ",\"" : "\"") + texts[i] + "\"";
  return out + "],\"ranking\":\"r1\"}";
}
// The form ReceiveInjection expects: session, runtime and turn with a slash between them.
std::string KeyOfPrompt(const port::PromptInfo& p) {
  return p.SessionID + "/" + p.RuntimeID + "/" + p.Turn;
}

// This device's notes, each read counted.
class CountedNotes : public port::testing::FakeSessionMemory {
 public:
  std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context&, const api::RecallDeviceMemoriesRequest&) override {
    ++asked;
    auto note = std::make_shared<api::DeviceMemory>();
    note->ID = "dm_1";
    note->Title = "habit";
    note->Text = "tabs, not spaces";
    auto res = std::make_shared<api::RecallDeviceMemoriesResult>();
    res->Items = std::vector<std::shared_ptr<api::DeviceMemory>>{note};
    return res;
  }
  // Atomic, so a test may read it whichever thread did the asking.
  std::atomic<int> asked{0};
};

class MemoryTest : public ServiceTest {
 protected:
  // Leaves a service with the memory source, one session and a runtime ready for input in rt_. The
  // source's flags and a changed adapters_ must be set before this call, since the service starts
  // out with them.
  void NewMemory(base::Duration wait) {
    StartLauncher();
    Options o = Opts();
    o.Memory = &mem_;
    settings_.Set("memory_wait", wait);
    o.Settings = &settings_;
    svc_ = Service::New(st_.get(), std::move(o));
    AddSession();
    rt_ = StartReady();
  }
  // The send runs on a task of the test's, as a caller waiting for it would.
  std::future<api::SendMessageResult> SendLater(const std::string& command, const std::string& text,
                                                std::vector<std::string> refs = {}) {
    api::SendMessageRequest r = SendReq(command, text);
    if (!refs.empty()) r.MemoryRefs = std::move(refs);
    // The request is copied into the task. The future of std::async blocks in its destructor, so a
    // test that leaves early still waits for the send to end, and get() rethrows what the send
    // threw.
    return std::async(std::launch::async, [this, r] { return svc_->delivery().SendMessage(r); });
  }
  std::optional<model::Message> Reply(const std::string& says) {
    for (const model::Message& m : Messages()) {
      // The echo harness answers with the words it got, and names the memory it was given as
      // "(memory: ref, ref)", so this shows what reached it.
      if (m.Author == model::Author::kAgent && m.Final && m.Text.find(says) != std::string::npos) {
        return m;
      }
    }
    return std::nullopt;
  }
  std::optional<model::Message> Person(const std::string& id) {
    for (const model::Message& m : Messages()) {
      if (m.ID == id) return m;
    }
    return std::nullopt;
  }

  FakeMemory mem_;
  CountedNotes notes_;
  std::string rt_;
};

TEST_F(MemoryTest, MessageWaitsForItsInjectionWhileTheRunGoesOnAndGoesWithIt) {
  NewMemory(30 * base::kSecond);
  std::future<api::SendMessageResult> send = SendLater("m1", "what did we decide", {"chosen@3"});
  // Returns once the submission is made, while the send is still held for its injection; the test
  // can act during the wait.
  const port::PromptInfo p = mem_.Prompt(1);
  EXPECT_THAT(p.Refs, ElementsAre("chosen@3"));
  EXPECT_EQ(p.SessionID, kSession);
  EXPECT_EQ(p.RuntimeID, rt_);
  EXPECT_THAT(p.Turn, ::testing::StartsWith("t"));
  EXPECT_TRUE(p.Start);
  EXPECT_EQ(p.Text, "what did we decide");
  EXPECT_EQ(p.ProjectID, "p");  // from the stored session row

  // The message is recorded and visible while its memory is fetched.
  Until([&] { return !Messages().empty(); }, "the message was recorded");
  // A wait above zero shows as this activity, and the end of the test checks that it is gone.
  EXPECT_EQ(ServicePeer::Run(*svc_, rt_)->report().Activity->Kind,
            model::RuntimeActivity::kFetchingMemory);
  // The run's own observations are applied meanwhile: the wait holds no input lock.
  Submit(rt_, "typed by hand");
  Until([&] { return Ended() == 1; }, "a turn of the run's own ended during the wait");
  // Waiting zero seconds only looks: the message is still held although another turn has come and
  // gone.
  EXPECT_EQ(send.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A recalled copy of the chosen memory stands once, as chosen.
  svc_->delivery().ReceiveInjection(
      KeyOfPrompt(p), Body(p, "inj1", {"chosen@2", "mem1@1"}, {"old copy", "we chose blue"}));
  // The recall brought "chosen@2", an older copy of the "chosen@3" the person picked. It is
  // dropped, and "mem1@1" goes along with the chosen one.
  api::SendMessageResult r = send.get();
  ASSERT_TRUE(r.Message);
  Until([&] { return Ended() == 2; }, "the message's turn ended");

  std::optional<model::Message> reply = Reply("(memory: chosen@3, mem1@1)");
  ASSERT_TRUE(reply) << "the harness got the memory block";
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  // The first turn is the one typed by hand during the wait; the message's own turn comes second.
  const model::Turn& t = turns[1];
  EXPECT_EQ(t.ExtID, p.Turn) << "stored under the key the memory source knows";
  ASSERT_EQ(t.Injections.size(), 1u);
  EXPECT_EQ(t.Injections[0].InjectionID, "inj1");
  // The injection lists everything that went, in the order given to the harness, while the turn's
  // MemoryRefs hold just what the person chose.
  EXPECT_THAT(t.Injections[0].Refs, ElementsAre("chosen@3", "mem1@1"));
  EXPECT_THAT(t.MemoryRefs, ElementsAre("chosen@3"));
  EXPECT_EQ(t.Injections[0].Ranking, "r1");
  std::optional<model::Message> m = Person(r.Message->ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->TurnID, t.ID);
  std::optional<model::MessageMemory> mm = m->MemoryOf();
  ASSERT_TRUE(mm);
  EXPECT_THAT(mm->Chosen, ElementsAre("chosen@3"));
  EXPECT_THAT(mm->Recalled, ElementsAre("mem1@1"));
  EXPECT_EQ(mm->InjectionID, "inj1");
  // The fetching activity was cleared once the recall ended.
  EXPECT_FALSE(ServicePeer::Run(*svc_, rt_)->report().Activity);
}

TEST_F(MemoryTest, TimedOutWindowSendsWithoutAndItsLateInjectionGoesWithTheNextMessage) {
  NewMemory(100 * base::kMillisecond);
  // Returns after about 100 milliseconds without an injection; the source accepted the prompt, so
  // the wait ran its full length.
  api::SendMessageResult first = svc_->delivery().SendMessage(SendReq("m1", "first words"));
  const port::PromptInfo p1 = mem_.Prompt(1);
  Until([&] { return Ended() == 1; }, "the first turn ended");
  EXPECT_FALSE(Reply("(memory:")) << "no memory arrived in time";
  EXPECT_FALSE(Person(first.Message->ID)->MemoryOf());

  // Late for the first message: it stays in the first turn's window.
  svc_->delivery().ReceiveInjection(
      KeyOfPrompt(p1), Body(p1, "late1", {"old@1", "new@2"}, {"old text", "new text"}));
  // A delivered message leaves its window open, so the late injection has somewhere to stay.
  EXPECT_EQ(Late(*svc_, kSession, rt_, p1.Turn), "late1");

  // The conversation is under way: the next message is not held, and carries the late memory.
  api::SendMessageResult second = svc_->delivery().SendMessage(SendReq("m2", "second words"));
  const port::PromptInfo p2 = mem_.Prompt(2);
  // The first message has cleared the run's start, so this one is sent at once with a wait of
  // zero.
  EXPECT_FALSE(p2.Start);
  EXPECT_EQ(p2.Wait, base::Duration::zero());
  Until([&] { return Ended() == 2; }, "the second turn ended");
  EXPECT_TRUE(Reply("(memory: old@1, new@2)"));
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  ASSERT_EQ(turns[1].Injections.size(), 1u);
  // Stored with the turn it went with, the second, and not with the one it was recalled for.
  EXPECT_EQ(turns[1].Injections[0].InjectionID, "late1");
  std::optional<model::MessageMemory> mm = Person(second.Message->ID)->MemoryOf();
  ASSERT_TRUE(mm);
  EXPECT_THAT(mm->Recalled, ElementsAre("old@1", "new@2"));
  // The first turn's window closed once the second input went; the second's stays open.
  EXPECT_FALSE(Late(*svc_, kSession, rt_, p1.Turn));
  // What is left is the second turn's window; without the closing of the older one there would be
  // two.
  EXPECT_EQ(svc_->delivery().windows().size(), 1u);
}

// With a wait this long, only the submission's answer can end it in time.
TEST_F(MemoryTest, RefusedSubmissionEndsTheWaitAtOnce) {
  // Set before the service exists, so no lock is needed. A refused prompt can bring no injection,
  // and the send must not sit out its 60 seconds.
  mem_.accept_ = false;
  NewMemory(60 * base::kSecond);
  EXPECT_TRUE(svc_->delivery().SendMessage(SendReq("m1", "no memory please")).Message);
  Until([&] { return Ended() == 1; }, "the turn ended");
  EXPECT_TRUE(Reply("no memory please"));
  EXPECT_FALSE(Reply("(memory:"));
}

// A wait of 0s never holds a message, even the first of a conversation: the prompt is accepted
// but its injection never comes, and the chosen memory still goes.
TEST_F(MemoryTest, AWaitOfZeroNeverHoldsTheFirstMessage) {
  NewMemory(base::Duration::zero());
  api::SendMessageRequest r = SendReq("m1", "at once");
  // Chosen memory comes straight from the source's Chosen and needs no injection, so it goes even
  // when nothing is waited for.
  r.MemoryRefs = std::vector<std::string>{"chosen@3"};
  EXPECT_TRUE(svc_->delivery().SendMessage(r).Message);
  const port::PromptInfo p = mem_.Prompt(1);
  // Start still tells the source that this is the first message; it is the wait that is zero.
  EXPECT_TRUE(p.Start);
  EXPECT_EQ(p.Wait, base::Duration::zero());
  Until([&] { return Ended() == 1; }, "the turn ended");
  EXPECT_TRUE(Reply("(memory: chosen@3)"));
}

// Device notes go with a person's first message of a conversation only: not with a later one,
// nor with a message another session's agent sends, even on a new conversation.
TEST_F(MemoryTest, DeviceNotesAreReadForAPersonsFirstMessageOnly) {
  // Built by hand and without an account memory source, so the notes counted here come from the
  // device alone.
  StartLauncher();
  Options o = Opts();
  o.Memories = &notes_;
  settings_.Set("device_memory_wait", 10 * base::kSecond);  // answered at once; this only bounds it
  o.Settings = &settings_;
  svc_ = Service::New(st_.get(), std::move(o));
  const std::string other = "se_00000000000000000000000000000777";
  AddSession();
  AddSession(other);
  StartReady();
  const std::string other_rt = svc_->runEngine().Start(StartReq("c2", other)).Runtime->ID;
  // The second session needs a runtime of its own at its prompt before a message can be given to
  // it.
  Await(other_rt, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
  });

  harness::From from;
  from.SessionID = kSession;
  from.Agent = "ada";
  api::SendMessageRequest to_other = SendReq("m1", "from an agent");
  to_other.ID = other;
  // The first message of a fresh conversation, so the count of 0 below is due to its sender and
  // not to the conversation being under way.
  EXPECT_TRUE(svc_->delivery().SendTaskMessage(to_other, "", from).Message);
  EXPECT_EQ(notes_.asked.load(), 0) << "another session's agent";

  EXPECT_TRUE(svc_->delivery().SendMessage(SendReq("m2", "first words")).Message);
  // The message asked twice, so the count goes from 0 to 2 for one message.
  EXPECT_EQ(notes_.asked.load(), 2) << "the device's notes, then the folder's";
  // The next message goes to a run back at its prompt, not into a turn still going on.
  Until([&] { return Ended() == 1; }, "the first turn ended");
  EXPECT_TRUE(svc_->delivery().SendMessage(SendReq("m3", "later words")).Message);
  EXPECT_EQ(notes_.asked.load(), 2) << "a conversation under way";
}

// The memory road stores what the message quotes and the sessions it points at, as the plain
// road does.
TEST_F(MemoryTest, TheMemoryRoadKeepsTheQuoteAndTheReferences) {
  // Ends the recall at once, so the test takes the memory path without its 60 second wait.
  mem_.accept_ = false;
  NewMemory(60 * base::kSecond);
  const std::string other = "se_00000000000000000000000000000777";
  AddSession(other);
  const std::string first =
      svc_->delivery().SendMessage(SendReq("m1", "the words to quote")).Message->ID;
  // The quoted message must be stored and its turn over before the second one is sent.
  Until([&] { return Ended() == 1; }, "the first turn ended");
  api::SendMessageRequest r = SendReq("m2", "about that");
  r.Quote = std::make_shared<api::QuoteOf>();
  r.Quote->ID = first;
  auto ref = std::make_shared<api::SessionRef>();
  ref->ID = other;
  r.SessionRefs = std::vector<std::shared_ptr<api::SessionRef>>{ref};
  const std::string second = svc_->delivery().SendMessage(r).Message->ID;
  std::optional<model::Message> m = Person(second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->QuoteID, first);
  EXPECT_EQ(m->QuoteExcerpt, "the words to quote");
  // The references are stored as one text, so the test looks for the id inside it.
  EXPECT_NE(m->SessionRefs.find(other), std::string::npos) << m->SessionRefs;
}

// A harness that takes no memory block gets the person's words without it, and the turn records
// no memory as having gone with it.
TEST_F(MemoryTest, AHarnessThatCannotTakeTheBlockGetsTheWordsAlone) {
  // Passes everything on to a real run but throws ErrCannot for an input with a memory block
  // before that run sees it. The words the echo harness receives can therefore come only from the
  // second Submit.
  class Refusing : public harness::Run {
   public:
    explicit Refusing(std::shared_ptr<harness::Run> inner) : inner_(std::move(inner)) {}
    std::vector<std::string> Args() override { return inner_->Args(); }
    void Close() override { inner_->Close(); }
    harness::StringMap Env() override { return inner_->Env(); }
    harness::Receiver<harness::Observation> Observations() override {
      return inner_->Observations();
    }
    void Respond(const base::Context& ctx, const std::string& id,
                 const harness::Answer& a) override {
      inner_->Respond(ctx, id, a);
    }
    void Submit(const base::Context& ctx, const harness::Input& in) override {
      if (in.Memory || in.DeviceMemory) throw base::Error(harness::ErrCannot);
      inner_->Submit(ctx, in);
    }
    std::vector<std::string> Unset() override { return inner_->Unset(); }

   private:
    std::shared_ptr<harness::Run> inner_;
  };
  class NoBlocks : public harness::echo::Adapter {
   public:
    std::shared_ptr<harness::Run> Open(const base::Context& ctx,
                                       const harness::RunSpec& spec) override {
      return std::make_shared<Refusing>(harness::echo::Adapter::Open(ctx, spec));
    }
  };
  // The registry is replaced before NewMemory makes the service, so its runs are opened through
  // NoBlocks.
  adapters_ = harness::Adapters();
  adapters_.Register("echo", std::make_shared<NoBlocks>());
  mem_.accept_ = false;
  NewMemory(60 * base::kSecond);
  api::SendMessageRequest r = SendReq("m1", "remember this");
  r.MemoryRefs = std::vector<std::string>{"chosen@3"};  // makes an account block
  const std::string id = svc_->delivery().SendMessage(r).Message->ID;
  Until([&] { return Ended() == 1; }, "the turn ended");
  // The words arrived, and the lack of a "(memory:" part shows that they went alone.
  EXPECT_TRUE(Reply("remember this"));
  EXPECT_FALSE(Reply("(memory:"));
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].Injections.empty());
  // What the person chose stays on the turn; only what went with the input is not recorded.
  EXPECT_THAT(turns[0].MemoryRefs, ElementsAre("chosen@3"));
  std::optional<model::Message> m = Person(id);
  ASSERT_TRUE(m);
  // Cleared when the bare input was taken, so the message does not claim memory the harness did
  // not get.
  EXPECT_TRUE(m->Memory.empty()) << m->Memory;
}

TEST_F(MemoryTest, UnansweredSubmissionEndsTheWaitAtOnce) {
  // Makes Submit throw, where the refused submission before returned false; both must end the wait
  // early.
  mem_.no_answer_ = true;
  NewMemory(60 * base::kSecond);
  EXPECT_TRUE(svc_->delivery().SendMessage(SendReq("m1", "no answer came")).Message);
  Until([&] { return Ended() == 1; }, "the turn ended");
  EXPECT_TRUE(Reply("no answer came"));
}

TEST_F(MemoryTest, InterruptDuringTheWaitCancelsTheMessageBeforeTheHarness) {
  NewMemory(30 * base::kSecond);
  std::future<api::SendMessageResult> send = SendLater("m1", "never typed");
  // The wait has begun by the time this returns, so the interrupt below meets a message still on
  // hold.
  mem_.Prompt(1);
  Until([&] { return !Messages().empty(); }, "the message was recorded");

  api::InterruptSessionRequest ir;
  ir.ID = kSession;
  EXPECT_EQ(svc_->delivery().Interrupt(ir).RuntimeID, rt_);
  // The refusal is thrown in the sending task and comes out of get() here.
  EXPECT_EQ(KeyOf(base::Thrown([&] { send.get(); })), "session.not_sent_stopped");

  std::vector<model::Message> ms = Messages();
  std::optional<model::Message> note = Note(ms, "message-not-sent");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "The message was not sent: it was stopped before it went to the agent.");
  EXPECT_TRUE(Turns().empty()) << "the harness never got it";
  EXPECT_FALSE(ServicePeer::Run(*svc_, rt_)->sending());
  // A message that did not go closes its window too, so late memory for it finds nothing open.
  EXPECT_EQ(svc_->delivery().windows().size(), 0u);
  // Its command id can never be sent again; a new message goes.
  const std::exception_ptr again =
      base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m1", "never typed")); });
  // The first attempt left a row for this command, so sending it again is refused rather than
  // taken as new.
  EXPECT_EQ(KeyOf(again), "session.message_not_sent_again");
  EXPECT_EQ(base::As<fail::Error>(again)->InputEffect(), 1);
}

TEST_F(MemoryTest, SecondMessageDuringTheWaitIsRefusedAndNothingOfItIsStored) {
  NewMemory(30 * base::kSecond);
  std::future<api::SendMessageResult> send = SendLater("m1", "first");
  const port::PromptInfo p = mem_.Prompt(1);
  Until([&] { return !Messages().empty(); }, "the message was recorded");
  // Refused while the first message still waits and before a row is written for the second, which
  // the count of one below confirms.
  const std::exception_ptr second =
      base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m2", "second")); });
  EXPECT_EQ(KeyOf(second), "session.message_being_sent");
  EXPECT_EQ(Messages().size(), 1u);
  // An injection with no memories still ends the wait, so the first message goes without the 30
  // seconds running out.
  svc_->delivery().ReceiveInjection(KeyOfPrompt(p), Body(p, "inj1", {}, {}));
  EXPECT_TRUE(send.get().Message);
}

TEST_F(MemoryTest, StopWaitsForASubmissionInFlight) {
  // Submit will now hang until its scope ends and Release is called; the 50 millisecond wait lets
  // the message go regardless.
  mem_.hold_ = true;
  NewMemory(50 * base::kMillisecond);
  // The message goes once its short wait is over; its submission is still in flight.
  EXPECT_TRUE(svc_->delivery().SendMessage(SendReq("m1", "hello")).Message);
  mem_.Prompt(1);
  std::atomic<bool> returned_first{false};
  std::thread stopper([&] {
    svc_->Stop();
    // Looked at right after Stop returns: true would mean that the submission was still running
    // then.
    returned_first = !mem_.SubmitReturned();
  });
  // Stop ends the submission's scope, then waits for it to return.
  mem_.AwaitAskedToEnd();
  // Let go only after the scope was seen to end, so Stop has already begun and is waiting on this
  // submission.
  mem_.Release();
  stopper.join();
  EXPECT_FALSE(returned_first.load()) << "Stop returned while the submission still ran";
}

TEST_F(MemoryTest, RecordingFailureIsRecordedOnRetryWithoutGivingAgain) {
  NewMemory(50 * base::kMillisecond);
  // Aborts the insert of this command's receipt. The message reaches the harness, and just the
  // record of the sending fails.
  st_->Commit([&](store::Tx& tx) {
    tx.Exec(
        "CREATE TRIGGER fail_receipt BEFORE INSERT ON receipt WHEN NEW.command_id = 'm1' "
        "BEGIN SELECT RAISE(ABORT, 'scripted failure'); END");
  });
  EXPECT_THAT(
      base::TextOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m1", "just once")); })),
      HasSubstr("scripted failure"));
  // Shows that the harness did get the words although the caller saw an error.
  Until([&] { return Ended() == 1; }, "the given message's turn ended");
  st_->Commit([&](store::Tx& tx) { tx.Exec("DROP TRIGGER fail_receipt"); });

  // The same command again: the message is found by its history key and recorded, without a second
  // give.
  api::SendMessageResult r = svc_->delivery().SendMessage(SendReq("m1", "just once"));
  ASSERT_TRUE(r.Message);
  EXPECT_EQ(r.Message->TurnID, Turns()[0].ID) << "the message is the turn's";
  // By now the receipt is stored, so a third call is answered from it.
  EXPECT_EQ(svc_->delivery().SendMessage(SendReq("m1", "just once")).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  int echoes = 0;
  for (const model::Message& m : Messages()) {
    // A bool adds 0 or 1, so this counts the final agent messages that repeat the words; typing
    // them twice would give 2.
    echoes += m.Author == model::Author::kAgent && m.Final &&
              m.Text.find("just once") != std::string::npos;
  }
  EXPECT_EQ(echoes, 1) << "typed once";
  // Taken because the test reads the prompts directly here, not through Prompt.
  std::lock_guard lock(mem_.mu_);
  EXPECT_EQ(mem_.prompts_.size(), 1u) << "recalled once";
}

// ---- windows and injections ----

TEST_F(MemoryTest, InjectionsThatAreNotOneAreRefused) {
  StartLauncher();
  NewService();
  // Only this turn's window is open; the refusals below must not put anything in it.
  svc_->delivery().windows().open({"s", "r", "t1"});
  port::PromptInfo p;
  p.SessionID = "s";
  p.RuntimeID = "r";
  p.Turn = "t1";
  // The cases cover a key without three filled parts, a body that is not JSON, lacks its id, names
  // another turn than its key or has fewer texts than refs, and one that is too long.
  struct Case {
    std::string key, body, says;
  } cases[] = {
      {"s/r", Body(p, "i", {}, {}), "an injection's key is <session>/<runtime>/<turn>, not s/r"},
      {"s//t1", Body(p, "i", {}, {}), "not s//t1"},
      {"s/r/t1/x", Body(p, "i", {}, {}), "not s/r/t1/x"},
      {"s/r/t1", "{\"injection_id\":", "an injection's body is not its JSON: "},
      {"s/r/t1", Body(p, "", {}, {}), "an injection without its injection_id"},
      {"s/r/t2", Body(p, "i", {}, {}), "are not its key's s/r/t2"},
      {"s/r/t1", Body(p, "i", {"a@1", "b@1"}, {"a"}), "texts are not one per ref"},
      {"s/r/t1", std::string(5 << 20, ' '), "an injection's body is over"},
  };
  // The last body is 5 << 20, or 5,242,880, spaces. It is not JSON either, but must be refused for
  // its size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body.substr(0, 60));
    EXPECT_THAT(
        base::TextOf(base::Thrown([&] { svc_->delivery().ReceiveInjection(c.key, c.body); })),
        HasSubstr(c.says));
  }
  EXPECT_FALSE(Late(*svc_, "s", "r", "t1")) << "nothing refused is held";

  // One id is taken in once; a second id replaces an untaken first; a closed window drops both.
  svc_->delivery().ReceiveInjection("s/r/t1", Body(p, "i1", {"a@1"}, {"a"}));
  svc_->delivery().ReceiveInjection("s/r/t1", Body(p, "i2", {"b@1"}, {"b"}));
  svc_->delivery().ReceiveInjection("s/r/t1", Body(p, "i1", {"a@1"}, {"a"}));
  // "i2" took the place of "i1", and the second arrival of "i1" was ignored because that id had
  // been taken in before.
  EXPECT_EQ(Late(*svc_, "s", "r", "t1"), "i2");
  // No window was opened for this turn. An injection for it is dropped without an error, since a
  // closed window is a normal end and not a bad delivery.
  p.Turn = "t9";
  EXPECT_NO_THROW(svc_->delivery().ReceiveInjection("s/r/t9", Body(p, "i3", {}, {})));
  EXPECT_FALSE(Late(*svc_, "s", "r", "t9"));
}

TEST_F(MemoryTest, DeliveriesReachTheWindowsUntilTheServiceStops) {
  StartLauncher();
  port::testing::FakeDeliveries link;
  Options o = Opts();
  o.Deliveries = &link;
  svc_ = Service::New(st_.get(), std::move(o));
  // Memory injections, and the other devices' calls.
  ASSERT_THAT(link.kinds, ElementsAre("memory.injection", "device.call"));
  // Without an open window the delivery below would be dropped and there would be nothing to look
  // up.
  svc_->delivery().windows().open({"s", "r", "t1"});
  port::PromptInfo p;
  p.SessionID = "s";
  p.RuntimeID = "r";
  p.Turn = "t1";
  link.Deliver("memory.injection", "s/r/t1", Body(p, "i1", {"a@1"}, {"a"}));
  EXPECT_EQ(Late(*svc_, "s", "r", "t1"), "i1");
  // A bad key throws back through the link to whoever delivers it, and is not swallowed by the
  // subscription.
  EXPECT_THAT(base::TextOf(base::Thrown([&] { link.Deliver("memory.injection", "s/r", "{}"); })),
              HasSubstr("not s/r"));
  // The subscription outlives the service: what comes after its end goes nowhere.
  svc_.reset();
  // The link still holds the handler after the service is gone, so the handler must notice that
  // and touch nothing of it.
  EXPECT_NO_THROW(link.Deliver("memory.injection", "s/r/t1", Body(p, "i2", {"b@1"}, {"b"})));
  EXPECT_NO_THROW(
      link.Deliver("device.call", "call_1", R"({"id":"call_1","kind":"session.seen"})"));
}

TEST_F(MemoryTest, TurnKeysKeepIncreasingWhenTheClockStandsOrStepsBack) {
  StartLauncher();
  NewService(&clock_);
  // Takes off the leading "t" and reads the rest as a number.
  auto n = [](const std::string& key) { return std::stoll(key.substr(1)); };
  const std::string a = svc_->delivery().turnKey();
  const std::string b = svc_->delivery().turnKey();
  // The clock has not moved between the two calls, so the key is the last one plus one and not the
  // time again.
  EXPECT_EQ(n(b), n(a) + 1);
  clock_.Set(clock_.Now() - std::chrono::hours(1));
  // An hour back must not bring a smaller or repeated key, so it again goes on from the last one.
  EXPECT_EQ(n(svc_->delivery().turnKey()), n(b) + 1);
  // The first key is the clock in nanoseconds: 1,800,000,000,000 milliseconds make 1.8 times ten
  // to the 18th, which still fits a signed 64-bit number.
  EXPECT_EQ(n(a), std::chrono::duration_cast<std::chrono::nanoseconds>(
                      base::FromUnixMilli(1'800'000'000'000).time_since_epoch())
                      .count());
}

}  // namespace
}  // namespace quav::session::service
