/*
 * Checks the harness boundary without a real agent: error text and lookup through wrapped causes,
 * feature words, capability lookup, the adapter table, tool server merging, and the streams that
 * carry observations. FakeRun and FakeAdapter stand in for an agent wherever an adapter or a run
 * is needed. The stream tests set threads against a Receiver that shares the Stream, so most of
 * them depend on an order: senders are joined or have finished before Close, and the reader is
 * joined before its results are compared. Where nothing is expected to arrive, a short deadline
 * from Soon ends the wait.
 */
#include "app/module/session/harness/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/wait.h"

namespace quav::session::harness {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty code drops the parentheses along with the space before them, while an empty message
// still leaves the colon and its trailing space, as in "harness refused goal: ".
TEST(RefusalTest, TextShowsTheCodeOnlyWhenThereIsOne) {
  struct Case {
    std::string op, code, message, want;
  } cases[] = {
      {"interrupt", "", "busy", "harness refused interrupt: busy"},
      {"set_mode", "-32600", "no such mode", "harness refused set_mode (-32600): no such mode"},
      {"goal", "", "", "harness refused goal: "},
  };
  // The parts are checked beside the text because callers read Op, Code and Message rather than
  // parse the sentence.
  for (const auto& c : cases) {
    Refusal r(c.op, c.code, c.message);
    EXPECT_EQ(r.text(), c.want);
    EXPECT_EQ(r.Op, c.op);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
}

// The refusal ends up two wrappers deep: "outer" holds "answering: ...", which holds the Refusal.
// Both wrappers are plain base::Error, so catching Refusal by type at the outside would miss it,
// and only a walk along the causes finds it.
TEST(RefusalTest, FoundByTypeAnywhereInTheChain) {
  try {
    try {
      try {
        throw Refusal("respond", "E1", "no");
      } catch (...) {
        // Called inside the handler, std::current_exception() is the Refusal just caught; passing
        // it as the cause is what keeps the object reachable.
        throw base::Error("answering: harness refused respond (E1): no", std::current_exception());
      }
    } catch (...) {
      throw base::Error("outer", std::current_exception());
    }
  } catch (const base::Error& e) {
    // The result is read inside the handler, while the caught error and its causes are still
    // alive.
    const Refusal* r = base::As<Refusal>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Op, "respond");
    EXPECT_EQ(r->Message, "no");
    // A refusal by the agent must not pass for the sentinel that says the harness lacks the
    // ability.
    EXPECT_FALSE(base::Is(e, ErrCannot));
  }
}

// The list is kept by hand: a sentinel added to the header is covered only once its address is
// added here. Pointers are used because identity, not wording, is what counts.
TEST(SentinelTest, RecognisedByIdentityThroughWrapping) {
  const base::Sentinel* all[] = {&ErrCannot,
                                 &ErrNotAtPrompt,
                                 &ErrNoTurn,
                                 &ErrNoOpenRequest,
                                 &ErrAnswerNotDelivered,
                                 &ErrAnswerUncertain,
                                 &ErrNoForkRecord,
                                 &ErrModeAtStart,
                                 &ErrGoalsOff,
                                 &ErrNoPersonConversation,
                                 &ErrHistoryTooLarge};
  for (const base::Sentinel* s : all) {
    // Two layers again: an error made from the sentinel, then one that only has text and a cause.
    // Is must look past the outer one to answer true.
    std::exception_ptr inner = std::make_exception_ptr(base::Error(*s));
    base::Error wrapped(std::string("sending: ") + s->text, inner);
    EXPECT_TRUE(base::Is(wrapped, *s)) << s->text;
    // Each sentinel is compared with the other ten, so two that were mistaken for each other would
    // show up by name in the failure message.
    for (const base::Sentinel* other : all) {
      if (other != s) {
        EXPECT_FALSE(base::Is(wrapped, *other)) << s->text << " vs " << other->text;
      }
    }
  }
  // The same words without the sentinel are not the sentinel.
  EXPECT_FALSE(base::Is(base::Error(ErrNoTurn.text), ErrNoTurn));
  // Pins the exact wording of two sentinels; the loop above would pass with any text.
  EXPECT_STREQ(ErrAnswerUncertain.text, "adapter: answer frame delivery is uncertain");
  EXPECT_STREQ(ErrHistoryTooLarge.text, "adapter: the history file is over 128 MiB");
}

TEST(FeaturesTest, ListedWordsInOrderOfTheFlagsThatAreSet) {
  Features none;
  EXPECT_THAT(none.Listed(), IsEmpty());

  Features all;
  // Together the three lines set each bool of Features, so a flag added later needs adding here
  // too. Fourteen flags give twelve words.
  all.Messages = all.HeldRequests = all.Resume = all.Fork = all.Model = all.Interrupt = true;
  all.Compact = all.CompactInstructions = all.LiveSettings = all.LiveMode = all.Goals = true;
  all.Commands = all.ModeKept = all.MemoryTaken = true;
  // Resume and MemoryTaken have no word.
  EXPECT_THAT(all.Listed(), ElementsAre("messages", "held_requests", "fork", "model", "interrupt",
                                        "compact", "compact_instructions", "live_settings",
                                        "live_mode", "goal", "commands", "mode_kept"));

  Features some;
  // The list follows the fixed order of the words, not the order of assignment, and Goals is
  // listed as "goal".
  some.Goals = some.Resume = some.ModeKept = true;
  EXPECT_THAT(some.Listed(), ElementsAre("goal", "mode_kept"));
}

// The two empty lists mean opposite things: no Efforts refuses every effort, no Modes accepts
// every mode. Once a list is filled, both match whole words with case, so "High" is not "high" and
// an empty mode is refused.
TEST(FeaturesTest, EffortsAndModes) {
  Features f;
  EXPECT_FALSE(f.TakesEffort(""));
  EXPECT_FALSE(f.TakesEffort("high"));
  EXPECT_TRUE(f.TakesMode("plan"));  // no list: any mode
  f.Efforts = {"low", "high"};
  f.Modes = {"ask", "bypass"};
  EXPECT_TRUE(f.TakesEffort("high"));
  EXPECT_FALSE(f.TakesEffort("High"));
  EXPECT_TRUE(f.TakesMode("bypass"));
  EXPECT_FALSE(f.TakesMode("plan"));
  EXPECT_FALSE(f.TakesMode(""));
}

// A run that offers two optional capabilities and does nothing except count interrupts. The
// capabilities are separate base classes unrelated to Run, so reaching them from a Run takes a
// dynamic_cast across the object. Its observation stream is a Receiver without a stream, which
// reads as already ended.
class FakeRun : public harness::Run, public Interrupter, public Finisher {
 public:
  std::vector<std::string> Args() override { return {}; }
  void Close() override {}
  StringMap Env() override { return {}; }
  Receiver<Observation> Observations() override { return {}; }
  void Respond(const base::Context&, const std::string&, const Answer&) override {}
  void Submit(const base::Context&, const Input&) override {}
  std::vector<std::string> Unset() override { return {}; }
  void Interrupt(const base::Context&) override { ++interrupts; }
  void Finish() override {}
  int interrupts = 0;
};

class FakeAdapter : public Adapter, public Versioned {
 public:
  // The return type is qualified because inside the class the method's name hides the type of the
  // same name.
  harness::Features Features() override { return {}; }
  std::shared_ptr<harness::Run> Open(const base::Context&, const RunSpec&) override {
    return std::make_shared<FakeRun>();
  }
  std::string Tested() override { return "1.2.3"; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }
};

TEST(CapabilityTest, FoundOnlyWhereImplemented) {
  auto adapter = std::make_shared<FakeAdapter>();
  // Run is qualified because in a test body the bare name finds the member function of
  // testing::Test.
  std::shared_ptr<harness::Run> run = adapter->Open({}, {});
  ASSERT_NE(Capability<Interrupter>(run), nullptr);
  Capability<Interrupter>(run)->Interrupt({});
  // Casting back to the fake shows that the call through the capability reached this same object.
  EXPECT_EQ(static_cast<FakeRun&>(*run).interrupts, 1);
  // Uses the overload that takes a reference; the other lookups here go through the shared_ptr
  // one, which also accepts an empty pointer and then gives nullptr.
  EXPECT_NE(Capability<Finisher>(*run), nullptr);
  EXPECT_EQ(Capability<Compactor>(run), nullptr);
  EXPECT_EQ(Capability<Goaler>(run), nullptr);
  EXPECT_EQ(Capability<Joiner>(run), nullptr);
  EXPECT_EQ(Capability<Interrupter>(std::shared_ptr<harness::Run>()), nullptr);

  // Held as the plain interface, so the lookup begins from Adapter, as it does for a caller that
  // knows nothing of the concrete class.
  std::shared_ptr<Adapter> a = adapter;
  ASSERT_NE(Capability<Versioned>(a), nullptr);
  EXPECT_EQ(Capability<Versioned>(a)->Tested(), "1.2.3");
  EXPECT_EQ(Capability<Floored>(a), nullptr);
  EXPECT_EQ(Capability<ModelLister>(a), nullptr);
}

TEST(AdaptersTest, RegistrationAndLookup) {
  Adapters table;
  EXPECT_THAT(table.Names(), IsEmpty());
  EXPECT_EQ(table.Find("echo"), nullptr);
  auto echo = std::make_shared<FakeAdapter>();
  auto kimi = std::make_shared<FakeAdapter>();
  // Registered out of alphabetical order on purpose, so that the sorted Names below cannot come
  // from insertion order.
  table.Register("kimi", kimi);
  table.Register("echo", echo);
  EXPECT_EQ(table.Find("echo"), echo);
  EXPECT_EQ(table.Find("kimi"), kimi);
  EXPECT_EQ(table.Find("Echo"), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_THAT(table.Names(), ElementsAre("echo", "kimi"));
}

// EXPECT_DEATH runs its statement in a child process, so the table here keeps its single entry
// throughout, and the text is matched against what the child wrote to standard error. The
// DeathTest ending makes googletest run this suite ahead of the others, before their threads
// exist.
TEST(AdaptersDeathTest, FaultyRegistrationStopsTheProgram) {
  Adapters table;
  table.Register("echo", std::make_shared<FakeAdapter>());
  EXPECT_DEATH(table.Register("echo", std::make_shared<FakeAdapter>()), "echo registered twice");
  EXPECT_DEATH(table.Register("", std::make_shared<FakeAdapter>()), "without a name");
  EXPECT_DEATH(table.Register("claude", nullptr), "claude registered as nothing");
}

TEST(AdaptersTest, HarnessesWithoutTheirAdapterAreUnavailable) {
  Adapters table;
  table.Register("echo", std::make_shared<FakeAdapter>());
  auto info = [](std::string name, std::string adapter, bool available, std::string reason) {
    Info i;
    i.Name = std::move(name);
    i.Adapter = std::move(adapter);
    i.Available = available;
    i.Reason = std::move(reason);
    return i;
  };
  std::vector<Info> infos = {info("a", "echo", true, ""), info("b", "claude", true, ""),
                             info("c", "echo", false, "no program")};
  // The vector is changed in place. Only b lacks its adapter and is turned off; c has one but was
  // already unavailable, and must keep its own, more telling reason.
  MarkMissingAdapters(infos, table);
  EXPECT_TRUE(infos[0].Available);
  EXPECT_EQ(infos[0].Reason, "");
  EXPECT_FALSE(infos[1].Available);
  EXPECT_EQ(infos[1].Reason, "this host has no claude adapter");
  EXPECT_FALSE(infos[2].Available);
  EXPECT_EQ(infos[2].Reason, "no program");
}

TEST(ServersTest, BypassVariablesOnlyInBypassModeAndNeverPassedOn) {
  EXPECT_THAT(Servers(std::nullopt, "bypass"), IsEmpty());

  Assist assist;
  // The braces fill Name, Command, Env and Bypass in that order. MODE stands in both maps to show
  // which one wins, and EXTRA only in Bypass to show that new names are added.
  assist.Tools = {"quav",
                  {"/bin/quav", "mcp", "--profile", "session"},
                  {{"QUAV_SESSION", "se_1"}, {"MODE", "normal"}},
                  {{"MODE", "bypass"}, {"EXTRA", "1"}}};
  assist.More = {
      {"", {"x"}, {}, {}},       // no name
      {"plugin-a", {}, {}, {}},  // no command
      {"plugin-b", {"/bin/b"}, {{"K", "v"}}, {}},
  };

  // Four servers go in and two come out, the host's own first. The sizes are asserted before
  // indexing, since a shorter result would be read out of bounds.
  auto ask = Servers(assist, "ask");
  ASSERT_EQ(ask.size(), 2u);
  EXPECT_EQ(ask[0].Name, "quav");
  EXPECT_EQ(ask[0].Env, (StringMap{{"QUAV_SESSION", "se_1"}, {"MODE", "normal"}}));
  EXPECT_THAT(ask[0].Bypass, IsEmpty());
  EXPECT_EQ(ask[1].Name, "plugin-b");

  auto bypass = Servers(assist, "bypass");
  ASSERT_EQ(bypass.size(), 2u);
  // Laying Bypass over Env keeps QUAV_SESSION, replaces MODE "normal" with "bypass" and adds
  // EXTRA.
  EXPECT_EQ(bypass[0].Env,
            (StringMap{{"QUAV_SESSION", "se_1"}, {"MODE", "bypass"}, {"EXTRA", "1"}}));
  EXPECT_THAT(bypass[0].Bypass, IsEmpty());
  EXPECT_EQ(bypass[1].Env, (StringMap{{"K", "v"}}));
  // The Assist itself is left as it was.
  EXPECT_EQ(assist.Tools.Env.at("MODE"), "normal");
  // The same Assist is used for both modes above, so a call that emptied Bypass in place would
  // spoil the next one.
  EXPECT_EQ(assist.Tools.Bypass.size(), 2u);
}

TEST(StreamTest, HandOverWithoutBufferWaitsForTheReader) {
  auto s = std::make_shared<Stream<int>>();
  Receiver<int> r(s);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(s->Send(1));
    sent = true;
    EXPECT_TRUE(s->Send(2));
    s->Close();
  });
  // Reading 2 proves the sender got past its first Send, and the flag is set before the second
  // Send, so the check at the end cannot race with it.
  EXPECT_EQ(r.Recv(), 1);
  EXPECT_EQ(r.Recv(), 2);
  EXPECT_EQ(r.Recv(), std::nullopt);
  EXPECT_TRUE(sent);
}

// A fresh deadline for each call, for waits that are expected to bring nothing. It bounds the wait
// so that a failure shows as a failed check rather than a hang.
base::Context Soon() { return base::Context().WithTimeout(std::chrono::milliseconds(20)); }

TEST(StreamTest, ASendThatIsNotTakenIsWithdrawn) {
  auto s = std::make_shared<Stream<int>>();
  Receiver<int> r(s);
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(s->Send(7, base::Context(stop.get_token()))); });
  // The stop may come before the sender starts waiting or during the wait; Send must return false
  // either way.
  stop.request_stop();
  // Without the join, the Recv below could meet a sender still offering 7.
  sender.join();
  // Whatever the sender's timing, once it gave up its item is gone.
  EXPECT_EQ(r.Recv(Soon()), std::nullopt);
  EXPECT_FALSE(s->Send(8, Soon()));
  EXPECT_EQ(r.Recv(Soon()), std::nullopt);
}

TEST(StreamTest, CloseEndsAWaitingSenderAndAWaitingReader) {
  {
    auto s = std::make_shared<Stream<std::string>>();
    // Close may run before or after this thread reaches Send, and both orders must give false. The
    // thread is joined at the end of the block, ahead of the stream it uses.
    std::jthread sender([&] { EXPECT_FALSE(s->Send("never taken")); });
    s->Close();
  }
  {
    auto s = std::make_shared<Stream<std::string>>();
    Receiver<std::string> r(s);
    // Starts with a value, so that an empty result can only come from the reader's assignment.
    std::optional<std::string> got = "unset";
    std::jthread reader([&] { got = r.Recv(); });
    s->Close();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(s->Send("after"));
  }
  // A receiver without a stream is an ended one.
  EXPECT_EQ(Receiver<int>().Recv(), std::nullopt);
  EXPECT_FALSE(Receiver<int>());
}

TEST(StreamTest, BufferedStreamKeepsItemsPastTheClose) {
  auto s = std::make_shared<Stream<int>>(2);
  Receiver<int> r(s);
  EXPECT_TRUE(s->Send(1));
  EXPECT_TRUE(s->Send(2));
  EXPECT_FALSE(s->Send(3, Soon()));  // full
  // Closing refuses new items at once, even with no deadline given, but the two already accepted
  // are still handed out before the end is reported.
  s->Close();
  EXPECT_FALSE(s->Send(4));
  EXPECT_EQ(r.Recv(), 1);
  EXPECT_EQ(r.Recv(), 2);
  EXPECT_EQ(r.Recv(), std::nullopt);
}

TEST(StreamTest, ManySendersEachItemDeliveredOnceAndInTheirOrder) {
  // Some sends give up early; what a sender was told must match what the reader got.
  auto s = std::make_shared<Stream<std::pair<int, int>>>();
  Receiver<std::pair<int, int>> r(s);
  constexpr int kSenders = 4, kItems = 300;
  std::atomic<int> delivered{0};
  // One list per sender, each written by its own thread alone, so no lock is needed; the threads
  // are joined before the lists are read.
  std::vector<std::vector<int>> told(kSenders);
  {
    std::vector<std::jthread> senders;
    for (int id = 0; id < kSenders; ++id) {
      senders.emplace_back([&, id] {
        for (int i = 0; i < kItems; ++i) {
          base::Context ctx;
          // Every third send gets a deadline so short that it may or may not be taken, which mixes
          // withdrawals with deliveries.
          if (i % 3 == 0) {
            ctx = base::Context().WithTimeout(std::chrono::microseconds(50));
          }
          if (s->Send({id, i}, ctx)) {
            told[id].push_back(i);
            ++delivered;
          }
        }
      });
    }
    std::vector<std::vector<int>> got(kSenders);
    std::jthread reader([&] {
      while (auto item = r.Recv()) got[item->first].push_back(item->second);
    });
    // All senders finish before the close, so a send without a deadline can never be refused for
    // that reason.
    for (auto& t : senders) t.join();
    s->Close();
    reader.join();
    for (int id = 0; id < kSenders; ++id) EXPECT_EQ(got[id], told[id]) << "sender " << id;
  }
  // Of 1200 sends, 400 have a deadline and may fail; the other 800 must succeed, and 4 * 300 * 2 /
  // 3 is that floor.
  EXPECT_GE(delivered.load(), kSenders * kItems * 2 / 3);
}

// A source that has only Recv: the items of a list, then the end.
class ListSource : public Source<int> {
 public:
  explicit ListSource(std::deque<int> items) : items_(std::move(items)) {}
  std::optional<int> Recv(const base::Context& ctx) override {
    // Items at hand are returned without a look at the context, so even a call whose context has
    // already ended gets one.
    if (items_.empty()) {
      if (!ended_) {
        // Nothing more until the end: only the context ends the wait.
        std::mutex mu;
        // The mutex and condition variable are local and nobody notifies them, and the predicate
        // is never true. With a context that never ends, an empty list that is not marked as ended
        // blocks for good.
        std::unique_lock lock(mu);
        std::condition_variable_any never;
        base::Wait(never, lock, ctx, [] { return false; });
      }
      return std::nullopt;
    }
    int i = items_.front();
    items_.pop_front();
    return i;
  }
  bool ended_ = false;

 private:
  std::deque<int> items_;
};

// Several items at once, as many as are there, waiting only for the first: from a buffered
// stream, and from a source that has only Recv.
TEST(StreamTest, RecvSomeTakesWhatIsThereWaitingOnlyForTheFirst) {
  auto stream = std::make_shared<Stream<int>>(8);
  // Five items fit in the buffer of eight, so these sends complete on this thread with no reader
  // yet.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(stream->Send(i));
  auto list = std::make_shared<ListSource>(std::deque<int>{1, 2, 3, 4, 5});
  const struct {
    const char* what;
    std::shared_ptr<Source<int>> source;
    // Marks the source as ended in its own way, once the checks on an open but empty source are
    // done.
    std::function<void()> end;
  } cases[] = {
      {"buffered stream", stream, [&] { stream->Close(); }},
      {"a source of Recv alone", list, [&] { list->ended_ = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver<int> r(c.source);
    std::deque<int> got;
    EXPECT_EQ(r.RecvSome(got, 3), 3u);
    // Asks for ten, gets the two that are left, and has no deadline: waiting to fill the request
    // would hang here.
    EXPECT_EQ(r.RecvSome(got, 10), 2u);  // on the end of what `got` held
    EXPECT_EQ(got, (std::deque<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(r.RecvSome(got, 10, Soon()), 0u);  // nothing there: it waited for the context
    // A request for no items must return at once even though the source is open and empty, as no
    // context would end the wait.
    EXPECT_EQ(r.RecvSome(got, 0), 0u);
    c.end();
    // No deadline is needed now, because the source has ended. Zero alone does not tell a caller
    // whether the end, the context or a request for nothing caused it.
    EXPECT_EQ(r.RecvSome(got, 10), 0u);
    EXPECT_EQ(got.size(), 5u);
  }
  // The unique_ptr temporary lives to the end of the full expression, which gives RecvSome a deque
  // it can refer to.
  EXPECT_EQ(Receiver<int>().RecvSome(*std::make_unique<std::deque<int>>(), 1), 0u);

  // Without a buffer there is one item at a time, and its sender learns it was taken.
  auto s = std::make_shared<Stream<int>>();
  std::jthread sender([&] {
    EXPECT_TRUE(s->Send(1));
    EXPECT_TRUE(s->Send(2));
    s->Close();
  });
  std::deque<int> got;
  // Each pass makes a new Receiver on the same stream, so nothing may be kept in the Receiver
  // between reads. The loop ends only through the sender's Close.
  while (Receiver<int>(s).RecvSome(got, 10) > 0) {
  }
  EXPECT_EQ(got, (std::deque<int>{1, 2}));
}

// Senders into a buffer as fast as they can, a reader that often finds it empty and waits,
// taking what is there at once: every item comes once, each sender's in its order.
TEST(StreamTest, ABufferReadInBurstsLosesNoItemAndNoWakeUp) {
  // Far smaller than the 60000 items sent, so senders keep running into a full buffer and must be
  // woken as the reader makes room.
  auto s = std::make_shared<Stream<std::pair<int, int>>>(64);
  Receiver<std::pair<int, int>> r(s);
  constexpr int kSenders = 3, kItems = 20000;
  std::vector<std::vector<int>> got(kSenders);
  std::jthread reader([&] {
    std::deque<std::pair<int, int>> burst;
    while (r.RecvSome(burst, 16) > 0) {
      for (auto& [id, i] : burst) got[id].push_back(i);
      // RecvSome appends, so without clearing, earlier items would be counted again in the next
      // burst.
      burst.clear();
    }
  });
  {
    // The inner block joins the senders when the vector is destroyed, so the close after it cannot
    // make a Send fail.
    std::vector<std::jthread> senders;
    for (int id = 0; id < kSenders; ++id) {
      senders.emplace_back([&, id] {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(s->Send({id, i}));
      });
    }
  }
  s->Close();
  reader.join();
  for (int id = 0; id < kSenders; ++id) {
    ASSERT_EQ(got[id].size(), static_cast<size_t>(kItems)) << "sender " << id;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[id][i], i) << "sender " << id;
  }
}

TEST(StreamTest, RecvEndsWithTheContext) {
  auto s = std::make_shared<Stream<int>>();
  Receiver<int> r(s);
  EXPECT_EQ(r.Recv(Soon()), std::nullopt);
  // An empty result from Recv has two causes; Closed shows that here it was the deadline and that
  // the stream is still usable.
  EXPECT_FALSE(s->Closed());
}

}  // namespace
}  // namespace quav::session::harness
