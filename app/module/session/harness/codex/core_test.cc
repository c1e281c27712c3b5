// The run's frame: requests and replies, writes that fail, the read task's sorting of lines,
// timers, start failures and the ends of a run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "app/module/session/harness/line_feed.h"
#include "base/error_testing.h"
#include "base/wait.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

TEST(CoreTest, LinesAreReadTolerantly) {
  struct Case {
    std::string line;
    Json id;  // null: none
    std::string method;
    Json params;
    std::optional<Json> result;
    std::optional<int64_t> code;  // of an error object
    std::string message;
  };
  const Case cases[] = {
      {R"({"ID":3,"Method":"m","PARAMS":{"a":1},"result":null,"Error":{"Code":2.9,"message":5}})",
       3, "m", Json{{"a", 1}}, Json(), 2, ""},
      {R"({"id":null,"method":7,"params":"p","error":"x"})", Json(), "", "p", std::nullopt,
       std::nullopt, ""},
      {R"({"iD":"b","id":"a","error":{"code":"1","MESSAGE":"m","message":"n"}})", "a", "", Json(),
       std::nullopt, 0, "n"},
      {R"({"Id":"b","ID":"c","result":[1],"result":{"k":2}})", "c", "", Json(), Json{{"k", 2}},
       std::nullopt, ""},
      {R"({"id":9223372036854775808,"method":"m","method":1})", Json(9223372036854775808ULL), "",
       Json(), std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> m = DecodeMessage(c.line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->HasID, !c.id.is_null());
    EXPECT_EQ(m->ID, c.id);
    EXPECT_EQ(m->Method, c.method);
    EXPECT_EQ(m->Params, c.params);
    EXPECT_EQ(m->Result, c.result);
    ASSERT_EQ(m->Error.has_value(), c.code.has_value());
    if (m->Error) {
      EXPECT_EQ(m->Error->Code, *c.code);
      EXPECT_EQ(m->Error->Message, c.message);
    }
  }
  for (const char* bad : {"", "[]", "\"s\"", "null", "{", "{} {}"})
    EXPECT_FALSE(DecodeMessage(bad));
}

// The read task's decode is the whole decode, but that the params of an event notification,
// which the run reads from their text, are made into a tree only when asked for.
TEST(CoreTest, TheReadTasksDecodeLeavesOnlyAnEventsTreeForLater) {
  struct Case {
    std::string line;
    bool tree;  // Params is made at once
  };
  const Case cases[] = {
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"hi"}})", false},
      {R"({"METHOD":"turn/completed","Params":{"threadId":"t","turn":{"id":"u"}}})", false},
      {R"({"method":"item/started","params":null})", false},
      {R"({"method":"item/started"})", false},
      {R"({"method":"skills/changed","params":{"a":[1,2]}})", true},
      {R"({"id":4,"method":"item/agentMessage/delta","params":{"k":"v"}})", true},
      {R"({"id":"r","result":{"x":1},"params":{"p":true}})", true},
      {R"({"method":"error","params":"not an object","params":{"last":"wins?"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> read = DecodeReadMessage(c.line);
    std::optional<Message> whole = DecodeMessage(c.line);
    ASSERT_TRUE(read);
    ASSERT_TRUE(whole);
    EXPECT_EQ(read->HasID, whole->HasID);
    EXPECT_EQ(read->ID, whole->ID);
    EXPECT_EQ(read->IDNumber, whole->IDNumber);
    EXPECT_EQ(read->Method, whole->Method);
    EXPECT_EQ(read->ParamsText, whole->ParamsText);
    EXPECT_EQ(read->Result, whole->Result);
    EXPECT_EQ(read->Params, c.tree ? whole->Params : Json());
    EXPECT_EQ(ParamsTree(*read), whole->Params);
    EXPECT_EQ(ParamsTree(*whole), whole->Params);
  }
  for (const char* bad : {"", "[]", "{", "{} {}"}) EXPECT_FALSE(DecodeReadMessage(bad));
}

// A streamed delta's line read in one pass gives what the whole decode gives of it, and the lines
// it does not take are left to the whole decode.
TEST(CoreTest, ADeltaLineReadsInOnePassAsTheWholeDecodeReadsIt) {
  const std::string taken[] = {
      R"({"method":"item/agentMessage/delta","params":{"threadId":"thr","turnId":"n1",)"
      R"("itemId":"msg_0","delta":"hello "}})",
      R"( { "params" : { "delta" : "a\"b\\c\/d\b\f\n\r\t\u001b\u00e9\u20ac\u0000" , )"
      R"("itemId":"c1", "threadId":"t", "turnId":"u", "rootTurnId":"r", "parentThreadId":"p" } ,)"
      "\t\"method\"\r\n:\"item/commandExecution/outputDelta\" } \n",
      R"({"jsonrpc":"2.0","method":"item\/agentMessage\/delta","params":{"threadId":"t",)"
      R"("delta":"caf\u00e9 \"q\" \\","n":-0.5e+3,"b":true,"f":false,"z":null,"s":"\n"}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"√ 日本 😀 ","threadId":""}})",
      R"({"method":"item/agentMessage/delta","params":{}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"\\\"","turnId":"\"\""}})",
  };
  for (const std::string& line : taken) {
    SCOPED_TRACE(line);
    DeltaNotice d;
    d.ItemID = "left from the line before";
    ASSERT_TRUE(ReadDeltaLine(line, d));
    std::optional<Message> m = DecodeMessage(line);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->HasID);
    EXPECT_EQ(d.Method, m->Method);
    EXPECT_EQ(d.Output, m->Method == "item/commandExecution/outputDelta");
    std::optional<Event> e = ReadEventParams(m->ParamsText);
    ASSERT_TRUE(e);
    EXPECT_EQ(d.ThreadID, e->ThreadID);
    EXPECT_EQ(d.TurnID, e->TurnID);
    EXPECT_EQ(d.RootTurnID, e->RootTurnID);
    EXPECT_EQ(d.ParentThreadID, e->ParentThreadID);
    EXPECT_EQ(d.ItemID, e->ItemID);
    EXPECT_EQ(d.Delta, e->Delta);
    EXPECT_FALSE(e->Turn);
    EXPECT_TRUE(e->Item.is_null());
  }
  // One record over many lines, as the read task keeps it: a line that begins as the one before
  // did up to its delta reads as a line read afresh.
  const std::string start =
      R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"t","turnId":"u",)"
      R"("itemId":"c1","delta":)";
  const std::string in_a_row[] = {
      start + R"("one"}})",        start + R"(" two\n\u001b"}})", start + R"( "three" }})",
      start + R"("four"},"x":1})", start + R"("five"}})",         start + R"("six","turnId":"v"}})",
      start + R"("seven"}})",      start + R"("\ud83d"}})",       start + R"(8}})",
      start + R"("nine"}} {})",    start + R"("ten"}})",
  };
  DeltaNotice shared;
  for (const std::string& line : in_a_row) {
    SCOPED_TRACE(line);
    DeltaNotice afresh;
    const bool read = ReadDeltaLine(line, afresh);
    ASSERT_EQ(ReadDeltaLine(line, shared), read);
    if (!read) continue;
    EXPECT_EQ(shared.Method, afresh.Method);
    EXPECT_EQ(shared.Output, afresh.Output);
    EXPECT_EQ(shared.ThreadID, afresh.ThreadID);
    EXPECT_EQ(shared.TurnID, afresh.TurnID);
    EXPECT_EQ(shared.ItemID, afresh.ItemID);
    EXPECT_EQ(shared.Delta, afresh.Delta);
  }
  EXPECT_FALSE(ReadDeltaLine(in_a_row[5], shared));  // "turnId" twice
  ASSERT_TRUE(ReadDeltaLine(in_a_row[1], shared));
  EXPECT_EQ(shared.Delta, " two\n\x1b");

  DeltaNotice d;
  ASSERT_TRUE(ReadDeltaLine(taken[1], d));
  EXPECT_EQ(d.Delta, std::string("a\"b\\c/d\b\f\n\r\t\x1b\xc3\xa9\xe2\x82\xac\0", 19));
  EXPECT_EQ(d.RootTurnID, "r");
  ASSERT_TRUE(ReadDeltaLine(taken[4], d));
  EXPECT_EQ(d.ItemID, "");  // nothing is left from the line before

  const std::string left[] = {
      // not a delta, or not a notification
      R"({"method":"item/started","params":{"threadId":"t"}})",
      R"({"id":3,"method":"item/agentMessage/delta","params":{"threadId":"t"}})",
      R"({"id":null,"method":"item/agentMessage/delta","params":{"threadId":"t"}})",
      R"({"method":"item/agentMessage/delta","result":{},"params":{}})",
      R"({"method":"item/agentMessage/delta","error":null,"params":{}})",
      R"({"method":"item/agentMessage/delta"})",
      R"({"params":{"threadId":"t"}})",
      // names in another case, repeated, or members a delta does not carry
      R"({"Method":"item/agentMessage/delta","params":{"threadId":"t"}})",
      R"({"method":"item/agentMessage/delta","PARAMS":{},"params":{"threadId":"t"}})",
      R"({"method":"item/agentMessage/delta","params":{"threadid":"t"}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"a","delta":"b"}})",
      R"({"method":"x","method":"item/agentMessage/delta","params":{}})",
      R"({"method":"item/agentMessage/delta","params":{},"params":{}})",
      R"({"method":"item/agentMessage/delta","params":{"turn":{"id":"u"}}})",
      R"({"method":"item/agentMessage/delta","params":{"item":null}})",
      R"({"m\u0065thod":"item/agentMessage/delta","params":{}})",
      // members of another kind, nested values
      R"({"method":"item/agentMessage/delta","params":{"delta":5}})",
      R"({"method":"item/agentMessage/delta","params":{"threadId":null}})",
      R"({"method":["item/agentMessage/delta"],"params":{}})",
      R"({"method":"item/agentMessage/delta","params":"{}"})",
      R"({"method":"item/agentMessage/delta","params":{"x":{}}})",
      R"({"method":"item/agentMessage/delta","x":[1],"params":{}})",
      // text the reader mends or refuses
      R"({"method":"item/agentMessage/delta","params":{"delta":"\ud83d\ude00"}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"\ud83d"}})",
      "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"\xff\"}}",
      "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"a\x01\"}}",
      R"({"method":"item/agentMessage/delta","params":{"delta":"\x"}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"\u12g4"}})",
      // not JSON, or more than one value
      R"({"method":"item/agentMessage/delta","params":{"delta":"a"}} {})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"a"})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"a}})",
      R"({"method":"item/agentMessage/delta","params":{"delta":"a",}})",
      R"({"method":"item/agentMessage/delta","n":01,"params":{}})",
      R"({"method":"item/agentMessage/delta","n":1.,"params":{}})",
      R"({"method":"item/agentMessage/delta","n":tru,"params":{}})",
      R"({"method":"item/agentMessage/delta" "params":{}})",
      "",
      "[]",
  };
  for (const std::string& line : left) {
    SCOPED_TRACE(line);
    DeltaNotice d;
    EXPECT_FALSE(ReadDeltaLine(line, d));
  }
}

// The lines of one hand-over, message deltas of one item in a row among them, come out as the
// same lines taken one by one: the same messages with the same texts in the same order, the
// same tools and turns; only a message's updates may be fewer, as a reader that lags has them.
TEST(CoreTest, TheLinesOfOneHandOverComeOutAsTheyDoOneByOne) {
  auto delta = [](std::string_view turn, std::string_view item, std::string_view text,
                  std::string_view thread = testing::kThread) {
    return R"({"method":"item/agentMessage/delta","params":{"threadId":")" + std::string(thread) +
           R"(","turnId":")" + std::string(turn) + R"(","itemId":")" + std::string(item) +
           R"(","delta":")" + std::string(text) + R"("}})";
  };
  auto line = [](std::string_view method, std::string_view params) {
    return R"({"method":")" + std::string(method) + R"(","params":{"threadId":"thr-main",)" +
           std::string(params) + "}}";
  };
  struct Case {
    std::string name;
    bool bound;  // the active turn is bound to the program's turn "n1"
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a reply in pieces, a command's output and another message between them",
       true,
       {delta("n1", "m1", "  "), delta("n1", "m1", "Hel"), delta("n1", "m1", "lo\\n"),
        line("item/started",
             R"("turnId":"n1","item":{"type":"commandExecution","id":"c1","command":"make",)"
             R"("status":"inProgress"})"),
        delta("n1", "m1", " wor"),
        line("item/commandExecution/outputDelta", R"("turnId":"n1","itemId":"c1","delta":"a\n")"),
        delta("n1", "m1", "ld"), delta("n1", "m2", " "), delta("n1", "m2", "second"),
        delta("n1", "m1", "!"), delta("n1", "m1", "x", "thr-child"), delta("n1", "", "no item"),
        delta("n9", "m1", "of no turn"), R"({"method":"item/agentMessage/delta","params":{}})",
        "not json", delta("n1", "m2", " \\u00e9"),
        line("item/completed",
             R"("turnId":"n1","item":{"type":"agentMessage","id":"m1","text":"Hello world!"})"),
        delta("n1", "m1", " late")}},
      {"deltas before their turn is named are held and replayed in order",
       false,
       {delta("n1", "m1", "a"), delta("n1", "m1", "b"), delta("n1", "m2", "c"),
        line("turn/started", R"("turn":{"id":"n1","status":"inProgress"})"), delta("n1", "m1", "d"),
        delta("n1", "m1", "e")}},
  };
  // What a reader makes of the observations: each message's text as its updates build it, the
  // messages in the order they appeared, and every other observation in order.
  struct Seen {
    std::vector<std::string> order;
    std::map<std::string, std::string> texts;
    std::vector<std::string> others;
  };
  auto see = [](const std::vector<Observation>& got) {
    Seen s;
    for (const Observation& o : got) {
      if (o.Kind != KindMessage) {
        s.others.push_back(KindName(o.Kind) + " " + o.TurnID + " " + o.Text +
                           (o.Tool ? " " + o.Tool->Name + " " + o.Tool->Output : ""));
        continue;
      }
      if (s.texts.count(o.MessageID) == 0) s.order.push_back(o.MessageID);
      std::string& text = s.texts[o.MessageID];
      text = o.Append ? text + o.Text : o.Text;
    }
    return s;
  };
  for (const Case& c : cases) {
    for (bool appending : {true, false}) {
      SCOPED_TRACE(c.name + (appending ? ", appending" : ", whole texts"));
      Seen seen[2];
      for (int together = 0; together < 2; ++together) {
        auto peer = std::make_shared<Peer>();
        RunSpec spec;
        spec.Appending = appending;
        auto run = StartedRun(peer, spec, nullptr, false);
        Receiver<Observation> obs = run->Observations();
        testing::OpenTurn(*run, obs, c.bound ? "n1" : "");
        std::deque<std::string> batch(c.lines.begin(), c.lines.end());
        if (together == 1) {
          LineRoom room;
          run->takeAll(batch, room);
        } else {
          for (const std::string& l : batch) run->take(l);
        }
        seen[together] = see(testing::SoFar(*run, obs));
        run->Close();
      }
      EXPECT_EQ(seen[1].order, seen[0].order);
      EXPECT_EQ(seen[1].texts, seen[0].texts);
      EXPECT_EQ(seen[1].others, seen[0].others);
      EXPECT_FALSE(seen[0].texts.empty());
    }
  }
}

// The program's side of a run over a channel that also feeds its lines (LineFeed), as the
// session service's channel does: its lines open once the test opens them (as a run's do once
// its process has started), and what the program says is then taken on the channel's own
// feeding task, a hand-over at a time. Reading the lines through Lines where they are fed fails
// the test.
class FedPeer : public Peer, public LineFeed {
 public:
  // How Feed answers once the lines open: it feeds them, answers false (the lines are read
  // through Lines), or throws, as for a run whose process did not start.
  enum class Opens { kFeeds, kRefuses, kFails };
  explicit FedPeer(Opens opens = Opens::kFeeds) : opens_(opens) {}

  Receiver<std::string> Lines(const base::Context& ctx) override {
    if (opens_ == Opens::kFeeds) ADD_FAILURE() << "the fed lines were read through Lines";
    awaitOpen(ctx);
    return Peer::Lines(ctx);
  }

  bool Feed(const base::Context& ctx, const LineFeed::Take& take,
            const LineFeed::Opened& opened) override {
    if (opens_ == Opens::kRefuses) return false;
    awaitOpen(ctx);
    if (opens_ == Opens::kFails) throw base::Error("the run's process did not start");
    if (opened) opened();
    Receiver<std::string> lines = Peer::Lines(ctx);
    std::thread feeding([&] {
      std::deque<std::string> batch;
      while (lines.RecvSome(batch, 256, ctx) > 0) {
        std::vector<std::string_view> views(batch.begin(), batch.end());
        bool gather = false;
        try {
          gather = take(views);
        } catch (...) {
        }
        {
          std::lock_guard lock(mu_);
          taken_ += batch.size();
          gathers_.push_back(gather);
        }
        cv_.notify_all();
        batch.clear();
      }
    });
    feeding.join();
    return true;
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Whether n lines in all were taken, their hand-overs returned, within the wait.
  bool Taken(size_t n) {
    std::unique_lock lock(mu_);
    return base::Wait(cv_, lock, base::Context().WithTimeout(testing::kWait),
                      [&] { return taken_ >= n; });
  }
  // What each hand-over answered, in order: whether the next lines may gather.
  std::vector<bool> Gathers() {
    std::lock_guard lock(mu_);
    return gathers_;
  }

 private:
  void awaitOpen(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!base::Wait(cv_, lock, ctx, [&] { return open_; })) throw base::ContextError(ctx);
  }

  const Opens opens_;
  std::mutex mu_;  // guards open_, taken_ and gathers_
  std::condition_variable_any cv_;
  bool open_ = false;
  size_t taken_ = 0;
  std::vector<bool> gathers_;
};

// Over a channel that feeds its lines, a line is taken on the task that read it: what it makes
// is among the run's observations once its hand-over returns, with nothing between to wake.
TEST(CoreTest, AFedLineIsObservedOnceItsHandOverReturns) {
  auto peer = std::make_shared<FedPeer>();
  RunSpec spec;
  spec.Appending = true;  // as the session service opens its runs
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();
  peer->Open();
  testing::OpenTurn(*run, obs, "n1");
  std::stop_source done;
  done.request_stop();
  const base::Context ready(done.get_token());  // a read of what is there, without a wait
  size_t said = 0;
  auto say = [&](const std::string& params_rest, const char* method) {
    peer->Say(std::string(R"({"method":")") + method +
              R"(","params":{"threadId":"thr-main","turnId":"n1",)" + params_rest + "}}");
    EXPECT_TRUE(peer->Taken(++said));
    std::deque<Observation> got;
    obs.RecvSome(got, 16, ready);
    return got;
  };
  // The message's text as its updates build it, after each delta.
  std::string text;
  for (const auto& [piece, whole] : {std::pair{"Hel", "Hel"}, std::pair{"lo", "Hello"}}) {
    SCOPED_TRACE(piece);
    std::deque<Observation> got =
        say(std::string(R"("itemId":"m1","delta":")") + piece + R"(")", "item/agentMessage/delta");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, KindMessage);
    EXPECT_FALSE(got[0].Final);
    text = got[0].Append ? text + got[0].Text : got[0].Text;
    EXPECT_EQ(text, whole);
  }
  std::deque<Observation> got =
      say(R"("item":{"type":"agentMessage","id":"m1","text":"Hello"})", "item/completed");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Kind, KindMessage);
  EXPECT_TRUE(got.back().Final);
  run->Close();
}

// A hand-over that ends in a delta of a message's text asks the reader to let the next lines
// gather (more of the text is coming, a few milliseconds apart); one that ends in anything else
// (a command's output, the message's end, a line that does not decode) does not.
TEST(CoreTest, AFedHandOverEndingInAMessagesTextLetsTheNextLinesGather) {
  auto peer = std::make_shared<FedPeer>();
  RunSpec spec;
  spec.Appending = true;
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();
  peer->Open();
  testing::OpenTurn(*run, obs, "n1");
  auto line = [](const char* method, const std::string& rest) {
    return std::string(R"({"method":")") + method +
           R"(","params":{"threadId":"thr-main","turnId":"n1",)" + rest + "}}";
  };
  const struct {
    std::string line;
    bool gather;
  } cases[] = {
      {line("item/agentMessage/delta", R"("itemId":"m1","delta":"Hel")"), true},
      {line("item/agentMessage/delta", R"("itemId":"m1","delta":"lo")"), true},
      {line("item/commandExecution/outputDelta", R"("itemId":"c1","delta":"a\n")"), false},
      {line("item/agentMessage/delta", R"("itemId":"m2","delta":" again")"), true},
      {line("item/completed", R"("item":{"type":"agentMessage","id":"m2","text":" again"})"),
       false},
      {"not json", false},
  };
  std::vector<bool> want;
  for (const auto& c : cases) {
    peer->Say(c.line);
    want.push_back(c.gather);
    ASSERT_TRUE(peer->Taken(want.size()));
  }
  EXPECT_EQ(peer->Gathers(), want);
  run->Close();
}

// The start-up writes to the program only once the run's lines are open, whether they are fed,
// read through Lines, or never open.
TEST(CoreTest, TheStartUpWritesOnceTheLinesAreOpen) {
  struct Case {
    const char* name;
    FedPeer::Opens opens;
    std::string failure;  // the start's failure; none: the handshake goes through
  };
  const Case cases[] = {
      {"fed", FedPeer::Opens::kFeeds, ""},
      {"read through Lines", FedPeer::Opens::kRefuses, ""},
      {"never open", FedPeer::Opens::kFails, "codex: no channel: the run's process did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<FedPeer>(c.opens);
    RunSpec spec;
    spec.Channel = peer;
    spec.WorkingDir = "/";
    auto run = std::make_shared<AppServerRun>(spec, nullptr, base::Duration::zero());
    auto obs = run->Observations();
    run->begin(true);
    EXPECT_FALSE(peer->SentWithin(50 * base::kMillisecond));
    peer->Open();
    if (c.failure.empty()) {
      testing::Handshake(*peer);
      EXPECT_TRUE(testing::Settles(*run, [&] { return run->thread == testing::kThread; }));
    } else {
      Observation o = testing::Next(obs);
      EXPECT_EQ(o.Kind, KindRuntimeFailed);
      EXPECT_EQ(o.Error, c.failure);
      EXPECT_TRUE(run->reading.Wait(base::Context().WithTimeout(testing::kWait)));
      EXPECT_FALSE(peer->SentWithin(50 * base::kMillisecond));
    }
    run->Close();
  }
}

// A reply is matched to its wait by the number its integer id reads as, a name in another case
// and an id beyond 64 bits included.
TEST(CoreTest, IntegerIdsReadAsTheNumberAReplyIsMatchedBy) {
  struct Case {
    std::string line;
    int64_t number;
  };
  const Case cases[] = {
      {R"({"id":7,"result":{}})", 7},
      {R"({"ID":7,"result":{}})", 7},
      {R"({"iD":1,"id":2})", 2},
      {R"({"id":-9223372036854775808})", std::numeric_limits<int64_t>::min()},
      {R"({"id":18446744073709551615})", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> m = DecodeMessage(c.line);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->ID.is_number_integer());
    EXPECT_EQ(m->IDNumber, c.number);
  }
}

TEST(CoreTest, EventsReadAlikeFromTheirTextAndTheirTree) {
  const std::string params[] = {
      R"({"threadId":"t","turn":{"id":"u","rootTurnId":"r","status":"failed",)"
      R"("error":{"message":"boom","codexErrorInfo":{"x":1},"httpStatusCode":502.5}}})",
      R"({"THREADID":"t","TurnId":"a","turnId":"b","turn":"not a turn","error":"x"})",
      R"({"turnId":"","turn":{"ID":"u","parentThreadId":7},"tokenUsage":{"last":{"inputTokens":)"
      R"(9007199254740993,"OutputTokens":"2","totalTokens":1e999},"modelContextWindow":"w"}})",
      R"({"tokenUsage":{"last":null,"modelContextWindow":4096},"willRetry":1,"WillRetry":true})",
      R"({"item":{"type":"agentMessage"},"Item":null,"itemId":5,"delta":"d","status":{"type":"x"}})",
      R"({"tokenUsage":[],"message":["m"],"httpStatusCode":"404","status":null})",
      R"({})",
  };
  for (const std::string& p : params) {
    SCOPED_TRACE(p);
    std::optional<Event> text = ReadEventParams(p);
    std::optional<Event> tree = ReadEvent(*Parse(p));
    ASSERT_TRUE(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(text->ThreadID, tree->ThreadID);
    EXPECT_EQ(text->TurnID, tree->TurnID);
    EXPECT_EQ(text->RootTurnID, tree->RootTurnID);
    EXPECT_EQ(text->ParentThreadID, tree->ParentThreadID);
    EXPECT_EQ(text->Turn.has_value(), tree->Turn.has_value());
    EXPECT_EQ(text->Item, tree->Item);
    EXPECT_EQ(text->Last.has_value(), tree->Last.has_value());
    EXPECT_EQ(text->Window, tree->Window);
    EXPECT_EQ(text->Error.has_value(), tree->Error.has_value());
    EXPECT_EQ(text->WillRetry, tree->WillRetry);
    EXPECT_EQ(text->Status, tree->Status);
    // A delta's reading gives what the whole reading gives of the members a delta has.
    std::optional<Event> delta = ReadDeltaParams(p);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->ThreadID, text->ThreadID);
    EXPECT_EQ(delta->TurnID, text->TurnID);
    EXPECT_EQ(delta->RootTurnID, text->RootTurnID);
    EXPECT_EQ(delta->ParentThreadID, text->ParentThreadID);
    EXPECT_EQ(delta->Turn.has_value(), text->Turn.has_value());
    EXPECT_EQ(delta->ItemID, text->ItemID);
    EXPECT_EQ(delta->Item, text->Item);
    EXPECT_EQ(delta->Delta, text->Delta);
  }
  Event e = *ReadEventParams(params[0]);
  EXPECT_EQ(e.TurnID, "u");
  EXPECT_EQ(e.RootTurnID, "r");
  ASSERT_TRUE(e.Turn && e.Turn->Error);
  EXPECT_EQ(e.Turn->Error->Message, "boom");
  EXPECT_EQ(e.Turn->Error->Info, (Json{{"x", 1}}));
  EXPECT_EQ(e.Turn->Error->HTTPStatusCode, 502);
  e = *ReadEventParams(params[1]);
  EXPECT_EQ(e.ThreadID, "t");
  EXPECT_EQ(e.TurnID, "b");
  EXPECT_FALSE(e.Turn);
  EXPECT_FALSE(e.Error);
  e = *ReadEventParams(params[2]);
  EXPECT_EQ(e.TurnID, "u");
  EXPECT_EQ(e.ParentThreadID, "");
  ASSERT_TRUE(e.Last);
  EXPECT_EQ(e.Last->Input, 9007199254740993);
  EXPECT_EQ(e.Last->Output, 0);
  EXPECT_EQ(e.Last->Total, 0);
  EXPECT_FALSE(e.Window);
  e = *ReadEventParams(params[3]);
  EXPECT_FALSE(e.Last);
  EXPECT_EQ(e.Window, 4096);
  EXPECT_FALSE(e.WillRetry);
  e = *ReadEventParams(params[4]);
  EXPECT_EQ(e.Item, (Json{{"type", "agentMessage"}}));
  EXPECT_EQ(e.ItemID, "");
  EXPECT_EQ(e.Delta, "d");
  for (std::string bad : {"", "[]", "null", "\"s\""}) {
    EXPECT_FALSE(ReadEventParams(bad)) << bad;
    EXPECT_FALSE(ReadDeltaParams(bad)) << bad;
    EXPECT_FALSE(ReadEvent(Parse(bad).value_or(Json()))) << bad;
  }
}

TEST(CoreTest, DemandGivesTheResultOrTheError) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto got = std::async(std::launch::async, [&] {
    return run->demand(base::Context(), "thread/read", {{"x", 1}});
  });
  Json req = peer->TakeRequest("thread/read");
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["params"], (Json{{"x", 1}}));
  // A line that is not JSON, a reply with a string id and one nobody waits for change nothing.
  peer->Say("not json");
  peer->Say(R"({"id":")" + req["id"].dump() + R"(","result":{"wrong":1}})");
  peer->Say(R"({"id":999,"result":{}})");
  peer->Reply(req, {{"ok", true}});
  EXPECT_EQ(got.get(), (Json{{"ok", true}}));

  auto refused = std::async(std::launch::async,
                            [&] { return run->demand(base::Context(), "thread/read", nullptr); });
  peer->Fail(peer->TakeRequest("thread/read"), -32600, "no such thread");
  EXPECT_EQ(base::FailureText([&] { refused.get(); }), "thread/read: no such thread");
  EXPECT_FALSE(peer->SentWithin(10 * base::kMillisecond));  // no answer to the odd lines
}

TEST(CoreTest, DemandGivesUpAfterItsWait) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock);
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(run->ctx, "initialize", Json::object()); });
  peer->TakeRequest("initialize");
  clock.AwaitSleepers(1);
  clock.Advance(10 * base::kSecond);
  EXPECT_EQ(base::FailureText([&] { got.get(); }), "initialize: codex did not answer within 10s");
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->waits.empty());
}

TEST(CoreTest, AnUncertainWriteStopsAllInputOnce) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  peer->FailNext(Peer::Failure::kUncertain);
  EXPECT_THROW(run->demand(base::Context(), "thread/read", nullptr), base::Error);
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error,
            "codex: a request to codex may have been sent in part; no more input will be sent");
  // Every later write fails at once, reported no more, and nothing reaches the program: not a
  // request, not a message.
  EXPECT_TRUE(base::Throws([&] { run->demand(base::Context(), "thread/read", nullptr); },
                           ErrAnswerUncertain));
  Input in;
  in.Text = "hello";
  EXPECT_TRUE(base::Throws([&] { run->Submit(base::Context(), in); }, ErrNotAtPrompt));
  EXPECT_FALSE(peer->SentWithin(50 * base::kMillisecond));
  run->failStart("late");  // silent once uncertain
  run->Close();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, ANotDeliveredWriteLeavesTheRunWorking) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  peer->FailNext(Peer::Failure::kNotDelivered);
  EXPECT_TRUE(base::Throws([&] { run->demand(base::Context(), "thread/read", nullptr); },
                           ErrAnswerNotDelivered));
  EXPECT_FALSE(run->deliveryUncertain.load());
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(base::Context(), "thread/read", nullptr); });
  peer->Reply(peer->TakeRequest("thread/read"), 7);
  EXPECT_EQ(got.get(), Json(7));
}

TEST(CoreTest, CloseEndsAWaitWithoutAFailure) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  auto got = std::async(std::launch::async,
                        [&] { return run->demand(run->ctx, "initialize", Json::object()); });
  peer->TakeRequest("initialize");
  run->Close();
  EXPECT_THROW(got.get(), base::Error);
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, AStartFailureCarriesTheFirstFourWarnings) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  auto obs = run->Observations();
  for (const char* w : {"a", "b", "c", "d", "e"}) run->warn(w);
  run->failStart("no thread");
  run->failStart("again");  // once only
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: no thread (a; b; c; d)");
  run->Close();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(50 * base::kMillisecond)));
}

TEST(CoreTest, TheProgramEndingBeforeItsHandshakeFailsTheStart) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.Channel = peer;
  spec.WorkingDir = "/";
  auto run = std::make_shared<AppServerRun>(spec, nullptr, base::Duration::zero());
  auto obs = run->Observations();
  run->begin(false);
  peer->End();
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: codex ended before its handshake");
  EXPECT_TRUE(run->reading.Wait(base::Context().WithTimeout(testing::kWait)));
  // Finished: what is queued is delivered, then the stream ends.
  run->Finish();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
}

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(CoreTest, NothingOfARunOutlivesItsClose) {
  auto peer = std::make_shared<Peer>();
  const size_t before = Threads();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  run->Close();
  // The read task and the queue's pump have ended; a thread's end may show a moment after its
  // join.
  EXPECT_TRUE(testing::Settles(*run, [&] { return Threads() <= before; }))
      << Threads() << " threads, " << before << " before";
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
  // Nothing starts after: neither the task of Finish, nor a timer, nor any other.
  run->Finish();
  std::atomic<bool> fired{false};
  run->after(base::Duration::zero(), [&] { fired = true; });
  EXPECT_FALSE(run->work.Start([](std::stop_token) {}));
  EXPECT_TRUE(testing::Settles(*run, [&] { return Threads() <= before; }));
  run.reset();
  EXPECT_FALSE(fired);
}

TEST(CoreTest, TimersFireOnTheRunsClockUnlessStopped) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock, false);
  base::Signal fired, stopped_fired;
  run->after(base::kSecond, [&] { fired.Notify(); });
  auto stop = run->after(base::kSecond, [&] { stopped_fired.Notify(); });
  clock.AwaitSleepers(2);
  stop->request_stop();
  clock.Advance(base::kSecond);
  EXPECT_TRUE(fired.Wait(base::Context().WithTimeout(testing::kWait)));
  run->Close();  // joins every task, the stopped timer's too
  EXPECT_FALSE(stopped_fired.Notified());
}

}  // namespace
}  // namespace quav::session::harness::codex
