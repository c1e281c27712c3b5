// The ACP transport: ids and replies, error replies, writes that fail, the agent's requests, the
// read loop's ends, the decoding of the agent's records, and the run's own tasks.
#include "app/module/session/harness/internal/acpclient/acpclient.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/testing/test_client.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::acpclient {
namespace {

using fixture::PeerChannel;
using testing::DshParams;
using testing::TestClient;
using testing::TestTurn;

// A passing check for silence waits this long in full, so each one adds 50 ms to the test;
// something that comes later than that goes unseen.
constexpr base::Duration kNone = 50 * base::kMillisecond;  // for "nothing more comes"

// The members are built in the order they are declared: the run needs the peer, and the
// observation stream comes from the run. They are destroyed the other way round. The peer is
// shared, so the test and the run speak over the same channel.
struct Fixture {
  // The clock is passed as a plain pointer, so a test that brings its own declares it before the
  // fixture, and the run is gone before the clock is.
  explicit Fixture(Params p = DshParams(), base::TimeSource* clock = nullptr)
      : peer(std::make_shared<PeerChannel>()),
        run(std::make_unique<TestClient>(peer, std::move(p), clock)),
        obs(run->Observations()) {}
  std::shared_ptr<PeerChannel> peer;
  std::unique_ptr<TestClient> run;
  Receiver<Observation> obs;

  // A demand on another task.
  std::future<Json> Demand(const std::string& method, Json params = Json::object(),
                           base::Context ctx = {}) {
    // A demand blocks until its reply, and the test's thread has to play the agent meanwhile.
    // Without std::launch::async the call could be deferred to get(), and the peer would wait for
    // a request that was never sent. The method, params and context are copied, since the caller's
    // may be temporaries. The future's destructor waits for the task, so a test has to bring each
    // demand to an end.
    return std::async(std::launch::async,
                      [this, method, params, ctx] { return run->demand(ctx, method, params); });
  }
  // Recv takes what it finds, so a check that fails has also used up the observation.
  bool Quiet() { return !obs.Recv(base::Context().WithTimeout(kNone)); }
  void Say(std::string_view line) { peer->Say(line); }
};

// Follows the ids through a reply, a failed send and a further request: 1 is answered, 2 is spent
// on the send that fails, and 3 goes out next.
TEST(ClientTest, RequestIDsCountFromOneAndAreNotReusedAfterAFailedSend) {
  Fixture f;
  f.run->Start();
  auto got = f.Demand("initialize", InitializeParams());
  // Members in byte order of their names, compact.
  EXPECT_EQ(f.peer->Take(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":)"
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("protocolVersion":1}})");
  f.Say(R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":1}})");
  EXPECT_EQ(got.get(), (Json{{"protocolVersion", 1}}));

  // Nothing reached the agent: the caller hears of it, the run goes on, the id is spent.
  f.peer->FailNext(PeerChannel::Failure::kNotDelivered);
  EXPECT_TRUE(base::Throws([&] { f.run->demand({}, "session/new", Json::object()); },
                           ErrAnswerNotDelivered));
  // Unlike a send that may have gone out in part, one that delivered nothing leaves the channel
  // usable.
  EXPECT_FALSE(f.run->uncertain.load());
  {
    // The waits are shared with the read loop, so even a look at them takes mu. An entry left here
    // would stand for a request the agent never got and so can never answer.
    std::lock_guard lock(f.run->mu);
    EXPECT_TRUE(f.run->waits.empty());
  }
  auto again = f.Demand("session/new", Json{{"cwd", "/w <&>"}});
  Json req = f.peer->TakeJSON();
  EXPECT_EQ(req["id"], 3);
  // TakeJSON parses the line, so these characters compare equal however they were escaped on the
  // wire.
  EXPECT_EQ(req["params"], (Json{{"cwd", "/w <&>"}}));
  // The reply has no "jsonrpc" member and is still accepted.
  f.peer->Say(Json{{"id", 3}, {"result", {{"sessionId", "s1"}}}});
  EXPECT_EQ(rpcjson::Text(again.get(), "sessionId"), "s1");
  EXPECT_TRUE(f.Quiet());
}

// The lines are read in order, so once the demand has its answer from the last one, the five
// before it have been dealt with and the state can be checked without another wait.
TEST(ClientTest, LinesThatAreNotRepliesOfOursAreDropped) {
  Fixture f;
  f.run->Start();
  auto got = f.Demand("session/prompt");
  EXPECT_EQ(f.peer->TakeJSON()["id"], 1);
  f.Say("not json");
  f.Say("[1,2]");
  // The waiting request has the number 1 as its id; the same digit in a string must not match it.
  f.Say(R"({"id":"1","result":"string id"})");
  // Other numbers are cut to integers, as the protocol version 1.9 is read as 1. Were an id cut in
  // the same way, 1.5 would answer request 1.
  f.Say(R"({"id":1.5,"result":"not an integer"})");
  f.Say(R"({"id":99,"result":"nobody waits"})");
  f.Say(R"({"id":1,"result":"mine"})");
  EXPECT_EQ(got.get(), Json("mine"));
  std::lock_guard lock(f.run->mu);
  // Only lines that do not decode to an object count as unread. The three stray replies do decode,
  // and are dropped for want of a waiter.
  EXPECT_EQ(f.run->unread, (std::vector<std::string>{"not json", "[1,2]"}));
  EXPECT_TRUE(f.run->notices.empty());
  EXPECT_FALSE(f.peer->SentWithin(kNone));  // no answer to any of them
}

// An error counts as a failure when it has a code other than 0 or a message that is not empty. So
// code 0 with "boom" fails and -32000 without a message fails, while code 0 with an empty message,
// or a null error, leaves the reply a success.
TEST(ClientTest, ErrorReplies) {
  struct Case {
    std::string error;  // the reply's "error" member
    // With this set, a "details" text that is not empty is added after the message: "Internal
    // error" and "disk full" give "Internal error: disk full". An empty one adds no trailing
    // colon.
    bool details;       // Params::errorDetails
    std::string want;   // the failure's text; empty: a success
    int64_t code;
  } cases[] = {
      {R"({"code":0,"message":"boom"})", false, "session/new: boom", 0},
      {R"({"code":-32000,"message":""})", false, "session/new: ", -32000},
      {R"({"code":-32000})", false, "session/new: ", -32000},
      {R"({"code":0,"message":""})", false, "", 0},
      {R"(null)", false, "", 0},
      {R"({"code":-32603,"message":"Internal error","data":{"details":"disk full"}})", false,
       "session/new: Internal error", -32603},
      {R"({"code":-32603,"message":"Internal error","data":{"details":"disk full"}})", true,
       "session/new: Internal error: disk full", -32603},
      {R"({"code":-32603,"message":"Internal error","data":{"details":""}})", true,
       "session/new: Internal error", -32603},
      {R"({"Code":7,"Message":"Auth","Data":{"Details":"x"}})", true, "session/new: Auth: x", 7},
  };
  for (const Case& c : cases) {
    Params p = DshParams();
    p.errorDetails = c.details;
    // Each case has its own run, so its request has the id 1 that the reply below is written for.
    Fixture f(p);
    f.run->Start();
    auto got = f.Demand("session/new");
    f.peer->Take();
    // The reply has both a result and an error, to show that the error decides the outcome while
    // the result is kept.
    f.Say(R"({"id":1,"result":{"ok":true},"error":)" + c.error + "}");
    std::exception_ptr e = base::Thrown([&] { got.get(); });
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.error << ": " << base::TextOf(e);
      continue;
    }
    EXPECT_EQ(base::TextOf(e), c.want) << c.error;
    // The caller gets more than a text: the failure carries the reply, so the code and the result
    // sent along with the error can still be read from it.
    const auto* r = base::As<ReplyError>(e);
    ASSERT_NE(r, nullptr) << c.error;
    EXPECT_EQ(r->reply.code, c.code) << c.error;
    EXPECT_EQ(r->reply.result, (Json{{"ok", true}})) << c.error;
  }
}

// A limit of zero or less means the default of 30 seconds; a positive one is used as given.
TEST(ClientTest, ADemandGivesUpAfterTheAnswerLimitAndItsLateReplyIsDropped) {
  struct Case {
    base::Duration limit, want;
    std::string text;
  } cases[] = {
      {base::Duration::zero(), 30 * base::kSecond, "30s"},
      {-base::kSecond, 30 * base::kSecond, "30s"},
      {10 * base::kMinute, 10 * base::kMinute, "10m0s"},
  };
  for (const Case& c : cases) {
    base::FakeTime clock(base::Time{});
    Fixture f(DshParams(c.limit), &clock);
    f.run->Start();
    auto got = f.Demand("initialize");
    f.peer->Take();
    // The demand runs on another thread. If the clock moved before the demand slept on it, the
    // limit would be counted from the later time and the steps below would not reach it.
    clock.AwaitSleepers(1);
    // One millisecond short of the limit, 29.999 s in the default case, the demand must still be
    // waiting; the last millisecond then ends it.
    clock.Advance(c.want - base::kMillisecond);
    // This wait is in real time, to give the demand's thread a chance to return too early.
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.Advance(base::kMillisecond);
    EXPECT_EQ(base::FailureText([&] { got.get(); }),
              "initialize: dsh did not answer within " + c.text);
    {
      // A demand that gives up removes its own entry; otherwise the late reply below would still
      // find it.
      std::lock_guard lock(f.run->mu);
      EXPECT_TRUE(f.run->waits.empty());
    }
    // The late reply finds no waiter; the next request is answered as usual.
    f.Say(R"({"id":1,"result":"late"})");
    auto next = f.Demand("initialize");
    EXPECT_EQ(f.peer->TakeJSON()["id"], 2);
    f.Say(R"({"id":2,"result":"on time"})");
    EXPECT_EQ(next.get(), Json("on time"));
    EXPECT_TRUE(f.Quiet());
  }
}

// Three endings, told apart by what the caller sees: a cancelled context and a closed run both
// give ErrCanceled, while an agent that ends gives a text with the method in it.
TEST(ClientTest, ADemandEndsWithTheCallerTheRunOrTheAgent) {
  {  // the caller's cancellation: the context's own error
    Fixture f;
    f.run->Start();
    std::stop_source stop;
    auto got = f.Demand("session/prompt", Json::object(), base::Context(stop.get_token()));
    // Taking the request first makes sure that the cancellation meets a demand already sent, not
    // one still on its way out.
    f.peer->Take();
    stop.request_stop();
    EXPECT_TRUE(base::Throws([&] { got.get(); }, base::ErrCanceled));
  }
  {  // the agent's output ends
    Fixture f;
    f.run->Start();
    {
      // No handshake runs here, so the session is set by hand. The end of the agent's output then
      // counts as a failed turn; before the handshake it would be a failed start.
      std::lock_guard lock(f.run->mu);
      f.run->session = "s1";
    }
    auto got = f.Demand("session/prompt");
    f.peer->Take();
    f.peer->End();
    // The same event is told twice in different words: the caller's error begins with its method,
    // while the observation has only "dsh ended".
    EXPECT_EQ(base::FailureText([&] { got.get(); }), "session/prompt: dsh ended");
    Observation o = fixture::Next(f.obs);
    EXPECT_EQ(o.Kind, KindTurnFailed);
    EXPECT_EQ(o.Error, "dsh ended");
    // Once the agent is gone a demand does not wait for the limit.
    EXPECT_EQ(base::FailureText([&] { f.run->demand({}, "session/cancel", Json::object()); }),
              "session/cancel: dsh ended");
  }
  {  // the run closes
    Fixture f;
    f.run->Start();
    auto got = f.Demand("session/prompt");
    f.peer->Take();
    f.run->Close();
    EXPECT_TRUE(base::Throws([&] { got.get(); }, base::ErrCanceled));
  }
}

// When part of a line may have reached the agent, whatever is written next could run into it, so
// the run stops writing for good. The failure is reported to the observer once, while each caller
// who tries to write still gets the error.
TEST(ClientTest, APartialSendStopsAllInputAndIsReportedOnce) {
  Fixture f;
  f.run->Start();
  f.peer->FailNext(PeerChannel::Failure::kUncertain);
  EXPECT_TRUE(base::Throws([&] { f.run->demand({}, "session/prompt", Json::object()); },
                           ErrAnswerUncertain));
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error,
            "dsh: a message to dsh may have been sent in part; no more input will be sent");
  // Every later write fails at once, and nothing more is reported: not the second failure, not a
  // start failure.
  EXPECT_TRUE(base::Throws(
      [&] {
        f.run->write({}, Json{{"method", "session/cancel"}});
      },
      ErrAnswerUncertain));
  EXPECT_TRUE(
      base::Throws([&] { f.run->answer({}, Json(5), Json::object()); }, ErrAnswerUncertain));
  // The runtime failure has been reported by now, so neither this start failure nor the end of the
  // output that follows may add a second one.
  f.run->failStart("initialize: boom");
  f.peer->End();
  EXPECT_FALSE(f.peer->SentWithin(kNone));
  EXPECT_TRUE(f.Quiet());
  std::lock_guard lock(f.run->mu);
  EXPECT_TRUE(f.run->waits.empty());
  // `next` holds the id last given out. The failed demand took 1, and the writes after it took
  // none.
  EXPECT_EQ(f.run->next, 1);
}

// The run was not started: failStart reports by itself, puts the adapter's name in front of the
// text, and ignores a second call.
TEST(ClientTest, OnlyTheFirstStartFailureIsReported) {
  Fixture f;
  f.run->failStart("initialize: dsh did not answer within 30s");
  f.run->failStart("again");
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "dsh: initialize: dsh did not answer within 30s");
  EXPECT_TRUE(f.Quiet());
}

TEST(ClientTest, AgentRequests) {
  Fixture f;
  // Stands in for an adapter that serves one method and refuses others, so both ways of answering
  // go through the read loop.
  f.run->onServe = [](TestClient& r, const base::Context& ctx, const Message& m) {
    if (m.method == "session/request_permission") {
      r.answer(ctx, m.id, Json{{"outcome", {{"optionId", "allow"}, {"outcome", "selected"}}}});
    } else {
      r.refuse(ctx, m);
    }
  };
  f.run->Start();
  // The id goes back exactly as it came, whatever its kind.
  f.Say(R"({"jsonrpc":"2.0","id":"r-1","method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(f.peer->Take(),
            R"({"error":{"code":-32601,"message":"quav does not handle fs/read_text_file"},)"
            R"("id":"r-1","jsonrpc":"2.0"})");
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindWarning);
  // A refusal is told twice: to the agent as error -32601 and to the observer as a warning.
  EXPECT_EQ(o.Text, "dsh asked for fs/read_text_file, which quav does not handle; it was refused.");
  // An id that is an object goes back unchanged too, and the method is recognised though its
  // member is written "Method".
  f.Say(R"({"id":{"n":7},"Method":"session/request_permission","params":{}})");
  EXPECT_EQ(f.peer->Take(),
            R"({"id":{"n":7},"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow",)"
            R"("outcome":"selected"}}})");
  f.run->answerError({}, Json(12), -32602, "bad <params>");
  EXPECT_EQ(f.peer->Take(),
            R"({"error":{"code":-32602,"message":"bad \u003cparams\u003e"},"id":12,)"
            R"("jsonrpc":"2.0"})");
  // The loop reads on.
  auto got = f.Demand("session/prompt");
  f.peer->Take();
  f.Say(R"({"id":1,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(rpcjson::Text(got.get(), "stopReason"), "end_turn");
  // The permission answer and the direct error reply leave no observation; of what was sent here,
  // only the refusal warned.
  EXPECT_TRUE(f.Quiet());
}

// The two names differ in case only, so the expected text shows that the warning uses `adapter`
// and not `agent`.
TEST(ClientTest, TheRefusalWarningNamesTheAdapter) {
  Params p;
  p.adapter = "kimi";
  p.agent = "Kimi";
  Fixture f(p);
  f.run->Start();
  f.Say(R"({"id":3,"method":"terminal/create"})");
  f.peer->Take();
  EXPECT_EQ(fixture::Next(f.obs).Text,
            "kimi asked for terminal/create, which quav does not handle; it was refused.");
}

TEST(ClientTest, APromptReplyReachesItsTurnBeforeItsWaiter) {
  Fixture f;
  f.run->Start();
  auto turn = std::make_shared<TestTurn>("t1");
  // Unlike demand, request returns once the line is sent and leaves the waiting to the caller.
  // Passing the turn ties the reply to it.
  auto [id, slot] = f.run->request({}, "session/prompt", Json::object(), turn);
  {
    // Has to be set before the reply is said below, or the loop could handle the reply with no
    // slot to look at.
    std::lock_guard lock(f.run->mu);
    f.run->watching = slot;
  }
  EXPECT_EQ(id, 1);
  f.peer->Take();
  f.Say(R"({"id":1,"result":{"stopReason":"cancelled"}})");
  Reply r;
  // Bounded, so that a reply that never fills the slot fails the test and does not hang it.
  ASSERT_TRUE(f.run->awaitReply(base::Context().WithTimeout(fixture::kWait), slot, &r));
  EXPECT_EQ(rpcjson::Text(r.result, "stopReason"), "cancelled");
  std::lock_guard lock(f.run->mu);
  ASSERT_EQ(f.run->promptReplies.size(), 1u);
  EXPECT_EQ(f.run->promptReplies[0].turn, "t1");
  // Noted at the moment the turn was handed the reply: the slot was still empty, so no waiter
  // could have gone ahead of the turn. Were the slot filled first, the caller could act on a
  // prompt whose turn had not yet seen its end.
  EXPECT_TRUE(f.run->promptReplies[0].slotEmpty);
  EXPECT_EQ(f.run->promptReplies[0].reply.result, r.result);
}

TEST(ClientTest, NotificationsKeepTheirOrderAndMembersMatchInAnyCase) {
  Fixture f;
  f.run->Start();
  // Names on the envelope, the params, the update and the content differ in case from the usual
  // ones, so each level of reading has to match them loosely.
  f.Say(R"({"JSONRPC":"2.0","METHOD":"session/update","Params":{"SessionId":"s1","Update":)"
        R"({"SessionUpdate":"agent_message_chunk","MessageID":"m1","Content":{"Type":"text",)"
        R"("Text":"hel"}}}})");
  f.Say(R"({"method":"session/update","params":{"sessionId":"s1","update":)"
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}}})");
  f.Say(R"({"id":null,"method":"session/update","params":{}})");  // a null id is none
  // Nothing is sent back for a notification, so the test waits for the loop to have stored all
  // three before it looks at them.
  ASSERT_TRUE(f.run->WaitFor([&] { return f.run->notices.size() == 3; }));
  std::lock_guard lock(f.run->mu);
  std::string text;
  // The text is built up in the order of arrival: "hel" and "lo" give "hello" only if the order
  // was kept.
  for (int i = 0; i < 2; ++i) {
    std::optional<SessionUpdate> u = ReadSessionUpdate(f.run->notices[i].params);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->sessionID, "s1");
    EXPECT_EQ(u->update.kind, "agent_message_chunk");
    text += acp::ContentText(u->update.content);
  }
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(ReadSessionUpdate(f.run->notices[0].params)->update.messageID, "m1");
  // Params without an update are still delivered as a notice; it is the reading that gives
  // nothing.
  EXPECT_FALSE(ReadSessionUpdate(f.run->notices[2].params));
  EXPECT_FALSE(f.run->notices[2].hasID);
}

// A message chunk read in place gives what the whole update's reading and its content's text
// give, and nothing for params that are no session update or one of another kind.
TEST(ClientTest, MessageChunksReadAsTheirWholeUpdate) {
  // The third entry has both "UPDATE" and "update", and the exact name wins. The fourth gives the
  // ids as a number and a list, which read as empty without spoiling the chunk. The last four are
  // no chunks.
  const char* const params[] = {
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
      R"("content":{"type":"text","text":"hi"}}})",
      R"({"SESSIONID":"s2","Update":{"SessionUpdate":"agent_message_chunk",)"
      R"("Content":{"Type":"text","TEXT":"case"}}})",
      R"({"UPDATE":{"sessionUpdate":"x"},"update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"image","text":"no"}}})",
      R"({"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk","messageId":["m"],)"
      R"("content":null}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}})",
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c"}})",
      R"({"sessionId":"s1","update":"agent_message_chunk"})",
      R"(["agent_message_chunk"])",
      R"(null)",
  };
  for (const char* p : params) {
    SCOPED_TRACE(p);
    const Json j = Json::parse(p);
    // The full reading serves as the measure, so a new entry above needs no expected values of its
    // own.
    std::optional<SessionUpdate> whole = ReadSessionUpdate(j);
    std::optional<MessageChunk> chunk = ReadMessageChunk(j);
    if (!whole || whole->update.kind != "agent_message_chunk") {
      EXPECT_FALSE(chunk);
      continue;
    }
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->sessionID, whole->sessionID);
    EXPECT_EQ(chunk->messageID, whole->update.messageID);
    EXPECT_EQ(chunk->text, acp::ContentText(whole->update.content));
  }
  // Two fixed texts besides the comparison, which would also pass if both readers were wrong in
  // the same way.
  EXPECT_EQ(ReadMessageChunk(Json::parse(params[0]))->text, "hi");
  EXPECT_EQ(ReadMessageChunk(Json::parse(params[1]))->text, "case");
}

// A message chunk read from its line gives what the whole decode and the chunk's reading of its
// params give; it takes no other line, and leaves to the whole decode the lines that name a
// member of the chunk in another case or give it twice.
TEST(ClientTest, ChunkLinesReadAsTheirWholeDecode) {
  // Stops where the value of "params" begins, so a case adds the params and the closing brace.
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":)";
  // The params of a chunk of "hi" on m1 of s1, with the update's members given.
  auto params = [](std::string_view update) {
    // The fragment is put inside the update after its kind; the two braces close the update and
    // the params, not the line.
    return R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk",)" +
           std::string(update) + "}}";
  };
  const std::string plain = params(R"("messageId":"m1","content":{"type":"text","text":"hi"})");
  // 300 lists inside one another, well formed but nested too deeply: neither way of reading takes
  // the line.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string line;
    // When this is false while `chunk` is true, the line is a chunk that the narrow reader hands
    // on. The reverse appears in no case: taking a line that the whole decode does not read as a
    // chunk would change what the run sees.
    bool narrow;  // ReadChunkLine takes it
    bool chunk;   // the whole decode reads a chunk notification
  };
  // The checks after the loop pick the rows 0, 4 and 6 by position, so a row put in before them
  // moves what they look at.
  const Case cases[] = {
      {head + plain + "}", true, true},
      // As the transport writes its own lines: members in byte order of their names.
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
       R"({"content":{"text":"hi","type":"text"},"messageId":"m1",)"
       R"("sessionUpdate":"agent_message_chunk"}}})",
       true, true},
      {R"( {"params":)" + plain + R"(,"method":"session/update","id":null} )", true, true},
      // Members nobody reads, of every kind, at every level.
      {R"({"x":[1,{"a":null}],"method":"session/update","params":{"sessionId":"s1","y":{},)"
       R"("update":{"z":[[]],"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
       R"("content":{"annotations":{"k":[true,false,1.5e3]},"type":"text","text":"hi"}}}})",
       true, true},
      // Texts written with escapes, and bytes that are not UTF-8.
      {head +
           R"({"sessionId":"s\u0031","update":{"sessionUpdate":"agent\u005fmessage_chunk",)"
           R"("messageId":"m\/1","content":{"type":"te\u0078t","text":"a\"b\u00e9\ud83d\ude00\n"}}}})",
       true, true},
      {head + params("\"content\":{\"type\":\"text\",\"text\":\"caf\xC3\"}") + "}", true, true},
      // Members of another kind read as empty; a content that is no text block has no text.
      {head + params(R"("messageId":["m1"],"content":{"type":"image","text":"hi"})") + "}", true,
       true},
      {head + params(R"("content":{"type":"text","text":{"t":"hi"}})") + "}", true, true},
      {head + params(R"("content":{"type":["text"],"text":"hi"})") + "}", true, true},
      {head + params(R"("content":"hi")") + "}", true, true},
      {head + params(R"("content":["hi"])") + "}", true, true},
      {head + params(R"("content":null,"messageId":null)") + "}", true, true},
      {head + R"({"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk"}}})", true, true},
      {head + R"({"sessionId":{"s":1},"update":{"sessionUpdate":"agent_message_chunk",)"
              R"("content":{"text":"hi","type":"text"}}}})",
       true, true},
      // Names in another case, or given twice: the whole decode's rule for names decides.
      {R"({"jsonrpc":"2.0","Method":"session/update","params":)" + plain + "}", false, true},
      {R"({"ID":null,"jsonrpc":"2.0","method":"session/update","params":)" + plain + "}", false,
       true},
      {head + params(R"("CONTENT":{"type":"text","text":"hi"})") + "}", false, true},
      {head + params(R"("content":{"type":"text","Text":"no","text":"hi"})") + "}", false, true},
      {head + params(R"("content":{"type":"text","text":"no","text":"hi"})") + "}", false, true},
      {head + params(R"("messageId":"m0","messageId":"m1")") + "}", false, true},
      {head + R"({"update":{"sessionupdate":"agent_message_chunk"},"sessionId":"s1"}})", false,
       true},
      {head + R"({"sessionID":"s1","update":{"sessionUpdate":"agent_message_chunk"}}})", false,
       true},
      // No chunk notification: a request or a reply, another method or kind, no update.
      {R"({"id":1,"method":"session/update","params":)" + plain + "}", false, false},
      {R"({"id":"x","method":"session/update","params":)" + plain + "}", false, false},
      {R"({"method":"session/other","params":)" + plain + "}", false, false},
      {R"({"params":)" + plain + "}", false, false},
      {R"({"method":"session/update"})", false, false},
      {R"({"method":"session/update","params":[]})", false, false},
      {head + R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call"}}})", false, false},
      {head + R"({"sessionId":"s1","update":{"messageId":"m1"}}})", false, false},
      {head + R"({"sessionId":"s1","update":"agent_message_chunk"}})", false, false},
      {head + R"({"sessionId":"s1"}})", false, false},
      // Lines that do not decode.
      {head + plain + "} x", false, false},
      {head + plain, false, false},
      {head + params(R"("content":{"text":"hi)") + "}", false, false},
      {head + params(R"("x":)" + deep) + "}", false, false},
      {"[" + head + plain + "}]", false, false},
      {"", false, false},
  };
  // One value is used for all the lines, as in a loop that reads on. A field left over from the
  // line before would show where a line has none of its own, such as the message id in row 6.
  ChunkLine c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::optional<Message> m = DecodeMessage(k.line);
    std::optional<MessageChunk> whole;
    // A chunk notification has no id that counts, has this exact method, and has params that read
    // as a chunk. A null id counts as none.
    if (m && !m->hasID && m->method == "session/update") whole = ReadMessageChunk(m->params);
    EXPECT_EQ(whole.has_value(), k.chunk);
    const bool narrow = ReadChunkLine(k.line, c);
    EXPECT_EQ(narrow, k.narrow);
    // A line not taken says nothing about what is left in `c`, so its fields are compared only
    // after a success.
    if (!narrow || !whole) continue;
    EXPECT_EQ(c.sessionID, whole->sessionID);
    EXPECT_EQ(c.messageID, whole->messageID);
    EXPECT_EQ(c.text, whole->text);
  }
  ASSERT_TRUE(ReadChunkLine(cases[0].line, c));
  EXPECT_EQ(c.sessionID, "s1");
  EXPECT_EQ(c.messageID, "m1");
  EXPECT_EQ(c.text, "hi");
  ASSERT_TRUE(ReadChunkLine(cases[4].line, c));
  EXPECT_EQ(c.messageID, "m/1");
  EXPECT_EQ(c.text, "a\"b\u00e9\U0001F600\n");
  ASSERT_TRUE(ReadChunkLine(cases[6].line, c));
  // The message id was a list and the content an image, so both fields are empty though the line
  // was taken.
  EXPECT_EQ(c.messageID, "");
  EXPECT_EQ(c.text, "");
}

// A chunk's line that is the one read before but for its text is read from that one's bytes,
// its text alone looked at: it still reads as its whole decode, and one whose text is no single
// string, or that differs elsewhere, takes the whole reading.
TEST(ClientTest, ChunkLinesInARowReadAsTheirWholeDecode) {
  // Stops just before the value of "text", so a case decides every byte between here and the tail,
  // the quotes included.
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)"
                           R"("s1","update":{"sessionUpdate":"agent_message_chunk",)"
                           R"("messageId":"m1","content":{"type":"text","text":)";
  // Four braces close the content, the update, the params and the line.
  const std::string tail = "}}}}";
  const std::string first = head + R"("hi")" + tail;
  struct Case {
    std::string line;
    bool narrow;  // ReadChunkLine takes it
  };
  // Several rows begin and end with a quote just as a plain text does and yet are no single
  // string. In "a","type":"image" the string ends after the a, and the second "type" makes the
  // line one for the whole decode. With "a","x":"b" the added member is one nobody reads, so the
  // line is taken and its text is a. In "a\" the last quote is escaped, so the string never
  // closes.
  const Case cases[] = {
      {head + R"("next")" + tail, true},
      {head + R"("")" + tail, true},
      {head + R"(" spaced  out ~")" + tail, true},
      {head + R"("a\"b\\c\u00e9\ud83d\ude00\n\/")" + tail, true},
      {head + "\"caf\xC3\xA9\"" + tail, true},
      {head + "\"caf\xC3\"" + tail, true},  // mended as the whole decode mends it
      {head + "\"\xED\xA0\x80\"" + tail, true},
      {head + R"("\ud83d")" + tail, true},
      // The text's bytes close the string early: the line is another object.
      {head + R"("a","type":"image")" + tail, false},
      {head + R"("a","text":"b")" + tail, false},
      {head + R"("a","x":"b")" + tail, true},
      {head + R"("a"  )" + tail, true},
      {head + R"(7)" + tail, true},
      {head + R"({"t":"x"})" + tail, true},
      {head + R"("a)" + tail, false},
      {head + R"("a\")" + tail, false},
      {head + R"("a\q")" + tail, false},
      {head + "\"a\x01\"" + tail, false},
      {head + R"("a"})" + tail, false},
      {head + R"("a")" + tail + " ", true},
      {head + R"("a")" + tail + "x", false},
      {head + R"( "a")" + tail, true},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s2",)" +
           head.substr(head.find("\"update\"")) + R"("a")" + tail,
       true},
      {head + "\"" + std::string(70000, 'x') + "\"" + tail, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::optional<Message> m = DecodeMessage(k.line);
    std::optional<MessageChunk> whole;
    if (m && !m->hasID && m->method == "session/update") whole = ReadMessageChunk(m->params);
    // `afresh` has read nothing before, while `after` has just read `first` and may use the
    // shortcut. Both must take or refuse the same lines, so what was read before can never change
    // the outcome.
    ChunkLine afresh, after;
    ASSERT_TRUE(ReadChunkLine(first, after));
    ASSERT_EQ(after.text, "hi");
    const bool narrow = ReadChunkLine(k.line, after);
    EXPECT_EQ(ReadChunkLine(k.line, afresh), narrow);
    EXPECT_EQ(narrow, k.narrow);
    if (!narrow) continue;
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(after.sessionID, whole->sessionID);
    EXPECT_EQ(after.messageID, whole->messageID);
    EXPECT_EQ(after.text, whole->text);
    EXPECT_EQ(after.text, afresh.text);
    // And the one read before still reads after it.
    ASSERT_TRUE(ReadChunkLine(first, after));
    EXPECT_EQ(after.text, "hi");
  }
  // A text that stands as it is in the line is read where it stands.
  const std::string line = head + R"("plain")" + tail;
  ChunkLine c;
  ASSERT_TRUE(ReadChunkLine(first, c));
  ASSERT_TRUE(ReadChunkLine(line, c));
  // One past the head, to step over the opening quote. A text with escapes cannot be read in place
  // like this, since its bytes differ from those in the line.
  EXPECT_EQ(c.text.data(), line.data() + head.size() + 1);
}

// With the adapter taking chunks, the read loop hands a chunk's line to chunk, and to notice as
// a whole message when chunk does not take it or the line is left to the whole decode.
TEST(ClientTest, ChunksReachTheAdapterReadNarrowly) {
  Params p = DshParams();
  p.chunks = true;
  // The run is not started: the test calls readLine itself, so each line has been handled when the
  // call returns and the vectors here need no lock.
  auto run = std::make_unique<TestClient>(std::make_shared<PeerChannel>(), p);
  std::vector<std::string> chunks;
  bool take = true;
  run->onChunk = [&](TestClient&, const base::Context&, const MessageChunk& c) {
    // Copied into strings, as the chunk's text can point into the line it was read from.
    chunks.push_back(std::string(c.sessionID) + "/" + std::string(c.messageID) + ":" +
                     std::string(c.text));
    return take;
  };
  const base::Context ctx;
  const std::string chunk = R"({"method":"session/update","params":{"sessionId":"s1","update":)"
                            R"({"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
                            R"("content":{"type":"text","text":"hi"}}}})";
  run->readLine(ctx, chunk);
  // The same line once more, now declined by the adapter: it has to come back as a notice and not
  // be lost.
  take = false;
  run->readLine(ctx, chunk);
  take = true;
  // "MessageId" is not the exact name, so the narrow reader leaves the line alone. It reaches
  // notice without being offered to onChunk, though the adapter takes chunks again.
  run->readLine(ctx, R"({"method":"session/update","params":{"sessionId":"s1","update":)"
                     R"({"sessionUpdate":"agent_message_chunk","MessageId":"m2"}}})");
  run->readLine(ctx, R"({"method":"session/update","params":{"sessionId":"s1","update":)"
                     R"({"sessionUpdate":"tool_call"}}})");
  run->readLine(ctx, "not json");
  // One entry was taken and one declined; the m2 chunk is in neither, as it went the other way.
  EXPECT_EQ(chunks, (std::vector<std::string>{"s1/m1:hi", "s1/m1:hi"}));
  std::lock_guard lock(run->mu);
  // In order: the declined chunk, the one with the name in another case, and the tool call.
  ASSERT_EQ(run->notices.size(), 3u);
  EXPECT_EQ(ReadMessageChunk(run->notices[0].params)->text, "hi");
  EXPECT_EQ(ReadMessageChunk(run->notices[1].params)->messageID, "m2");
  EXPECT_EQ(ReadSessionUpdate(run->notices[2].params)->update.kind, "tool_call");
  EXPECT_EQ(run->unread, (std::vector<std::string>{"not json"}));

  // A run that does not take chunks has them all as notices.
  auto plain = std::make_unique<TestClient>(std::make_shared<PeerChannel>());
  // The same hook is installed, so the count staying at 2 shows that it was not called, and not
  // merely that it was absent.
  plain->onChunk = run->onChunk;
  plain->readLine(ctx, chunk);
  EXPECT_EQ(chunks.size(), 2u);
  std::lock_guard plainLock(plain->mu);
  EXPECT_EQ(plain->notices.size(), 1u);
}

// The chunks of one message that come in a row in one hand-over go to the adapter together,
// their texts joined, in order with the other lines; when it does not take them, each line goes
// to notice whole, in order.
TEST(ClientTest, ChunksOfOneMessageInARowGoTogether) {
  // The text is placed between the quotes as it stands, so a caller writes it as JSON: "b\\nc" in
  // the source is b\nc in the line and reads as three bytes with a newline.
  auto line = [](std::string_view session, std::string_view id, std::string_view text) {
    return R"({"method":"session/update","params":{"sessionId":")" + std::string(session) +
           R"(","update":{"sessionUpdate":"agent_message_chunk","messageId":")" + std::string(id) +
           R"(","content":{"type":"text","text":")" + std::string(text) + R"("}}}})";
  };
  const std::string tool = R"({"method":"session/update","params":{"sessionId":"s1","update":)"
                           R"({"sessionUpdate":"tool_call"}}})";
  // Each neighbour tests one reason for a group to end: another kind of update, another message
  // id, another session, and a line that does not decode. The two chunks at the end check that
  // joining starts again afterwards.
  const std::vector<std::string> lines = {line("s1", "m1", "a"),
                                          line("s1", "m1", ""),
                                          line("s1", "m1", "b\\nc"),
                                          tool,
                                          line("s1", "m1", "d"),
                                          line("s1", "m2", "e"),
                                          line("s2", "m2", "f"),
                                          line("s1", "m2", "g"),
                                          "not json",
                                          line("s1", "m2", "h"),
                                          line("s1", "m2", "i")};
  // Views into `lines`, which must stay unchanged while they are read.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  Params p = DshParams();
  p.chunks = true;
  auto run = std::make_unique<TestClient>(std::make_shared<PeerChannel>(), p);
  struct Took {
    std::string chunk;
    std::vector<size_t> ends;
    bool operator==(const Took&) const = default;
  };
  std::vector<Took> took;
  std::vector<std::string> order;  // what reached the run, in order
  bool take = true;
  run->onChunk = [&](TestClient& r, const base::Context&, const MessageChunk& c) {
    const std::string text =
        std::string(c.sessionID) + "/" + std::string(c.messageID) + ":" + std::string(c.text);
    // chunkEnds is read during the call, where it describes the chunk being handed over.
    took.push_back({text, r.chunkEnds});
    order.push_back(text);
    return take;
  };
  run->onNotice = [&](TestClient&, const base::Context&, const Message& m) {
    std::optional<MessageChunk> c = ReadMessageChunk(m.params);
    // An empty text gives "notice " with a trailing space, which tells an empty chunk from an
    // update that is no chunk.
    order.push_back(c ? "notice " + std::string(c->text) : "notice");
  };
  const base::Context ctx;
  run->readLines(ctx, views);
  // The ends are running lengths in the joined text. "a" ends at 1, the empty chunk ends at 1
  // again, and the three bytes of b, newline and c end at 4. The repeated 1 keeps the empty
  // chunk's place, so there is one end for each line.
  const std::vector<Took> joined = {{"s1/m1:ab\nc", {1, 1, 4}}, {"s1/m1:d", {1}},
                                    {"s1/m2:e", {1}},           {"s2/m2:f", {1}},
                                    {"s1/m2:g", {1}},           {"s1/m2:hi", {1, 2}}};
  EXPECT_EQ(took, joined);
  // The tool call stands between the chunks it came between. The undecodable line is not in this
  // list, but it still keeps "g" and "hi" apart.
  EXPECT_EQ(order, (std::vector<std::string>{"s1/m1:ab\nc", "notice", "s1/m1:d", "s1/m2:e",
                                             "s2/m2:f", "s1/m2:g", "s1/m2:hi"}));
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->unread, (std::vector<std::string>{"not json"}));
  }

  took.clear();
  order.clear();
  // Declining a joined chunk declines its lines together: they then go to notice one by one with
  // their own texts, before the next line is handled.
  take = false;
  run->readLines(ctx, views);
  // The offers are the same as before, so the lines of a declined group are not offered again one
  // at a time.
  EXPECT_EQ(took, joined);
  EXPECT_EQ(order, (std::vector<std::string>{"s1/m1:ab\nc", "notice a", "notice ", "notice b\nc",
                                             "notice", "s1/m1:d", "notice d", "s1/m2:e", "notice e",
                                             "s2/m2:f", "notice f", "s1/m2:g", "notice g",
                                             "s1/m2:hi", "notice h", "notice i"}));
}

TEST(ClientTest, TheAgentEndingBeforeItsHandshakeIsOneStartFailure) {
  Fixture f;
  // Atomic, since the handshake runs on a task of the run while the test's thread reads the flag.
  std::atomic<bool> handshakeFailed{false};
  f.run->onBegin = [&](TestClient& r, const base::Context& ctx) {
    try {
      r.Handshake(ctx, "/w");
    } catch (...) {
      handshakeFailed = true;
      // Thrown on, so that the run sees the failed handshake as it would without this hook.
      throw;
    }
  };
  f.run->Start();
  EXPECT_EQ(f.peer->TakeJSON()["method"], "initialize");
  f.peer->End();
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  // Two things go wrong at once here, the end of the output and the initialize request that waits
  // on it. The observer gets the end as the reason, once.
  EXPECT_EQ(o.Error, "dsh: dsh ended before its handshake");
  ASSERT_TRUE(f.run->reading.Wait(base::Context().WithTimeout(fixture::kWait)));
  // The handshake's own failure may come after the report. Checking for silence before it has
  // happened would prove nothing about a second one.
  ASSERT_TRUE(f.run->WaitFor([&] { return handshakeFailed.load(); }));
  EXPECT_TRUE(f.Quiet());
  std::lock_guard lock(f.run->mu);
  EXPECT_EQ(f.run->ended, 0);
}

TEST(ClientTest, AHandshakeFailureWhileLiveIsTheStartFailure) {
  Fixture f;
  f.run->onBegin = [](TestClient& r, const base::Context& ctx) { r.Handshake(ctx, "/w"); };
  f.run->Start();
  f.peer->Take();
  // The reply is a success as far as the transport goes; it is the version in it that the
  // handshake refuses.
  f.Say(R"({"id":1,"result":{"protocolVersion":2}})");
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "dsh: dsh speaks ACP version 2, not 1");
  // The loop reads on, and the later end of the agent's output reports no second failure.
  f.Say(R"({"method":"session/update","params":{}})");
  // A notice that still arrives shows that the loop outlives the failed start.
  ASSERT_TRUE(f.run->WaitFor([&] { return f.run->notices.size() == 1; }));
  f.peer->End();
  // Waits for the loop to have seen the end, so that a second report would be due by the time
  // silence is checked.
  ASSERT_TRUE(f.run->reading.Wait(base::Context().WithTimeout(fixture::kWait)));
  EXPECT_TRUE(f.Quiet());
}

TEST(ClientTest, AHandshakeThatTimesOutFailsTheStart) {
  base::FakeTime clock(base::Time{});
  Fixture f(DshParams(), &clock);
  f.run->onBegin = [](TestClient& r, const base::Context& ctx) { r.Handshake(ctx, "/w"); };
  f.run->Start();
  f.peer->Take();
  // The handshake's first request must be asleep on the clock before the time moves, or its limit
  // would start from the moved time.
  clock.AwaitSleepers(1);
  clock.Advance(30 * base::kSecond);
  EXPECT_EQ(fixture::Next(f.obs).Error, "dsh: initialize: dsh did not answer within 30s");
}

TEST(ClientTest, TheAgentEndingAfterItsHandshakeEndsTheTurn) {
  Fixture f;
  f.run->onBegin = [](TestClient& r, const base::Context& ctx) { r.Handshake(ctx, "/w"); };
  f.run->Start();
  f.peer->Take();
  f.Say(R"({"id":1,"result":{"protocolVersion":1}})");
  // This second request shows that version 1 was accepted. With no tool servers set, the list goes
  // out as an empty array.
  EXPECT_EQ(f.peer->TakeJSON()["params"], (Json{{"cwd", "/w"}, {"mcpServers", Json::array()}}));
  f.Say(R"({"id":2,"result":{"SessionID":"s-9"}})");
  // Ending the agent before the session is stored could still count as a failed start, so the test
  // waits for the handshake's last effect. The reply's "SessionID" is matched in spite of its
  // case.
  ASSERT_TRUE(f.run->WaitFor([&] { return f.run->session == "s-9"; }));
  // Called while the agent still runs: the failure of the turn that comes afterwards must still be
  // delivered before the stream ends.
  f.run->finish();
  f.peer->End();
  Observation o = fixture::Next(f.obs);
  EXPECT_EQ(o.Kind, KindTurnFailed);
  EXPECT_EQ(o.Error, "dsh ended");
  EXPECT_EQ(o.End, EndOther);
  // Finish: once the read loop has returned, the stream ends.
  EXPECT_FALSE(f.obs.Recv(base::Context().WithTimeout(fixture::kWait)));
}

TEST(ClientTest, NoChannelFailsTheStart) {
  struct NoLines : LineChannel {
    // The failure comes from asking for the lines, before there is anything to read, and its text
    // is passed on to the observer.
    Receiver<std::string> Lines(const base::Context&) override {
      throw base::Error("the launcher has no structured channel");
    }
    void Send(const base::Context&, std::string_view) override {}
  };
  auto run = std::make_unique<TestClient>(std::make_shared<NoLines>());
  auto obs = run->Observations();
  bool begun = false;
  run->onBegin = [&](TestClient&, const base::Context&) { begun = true; };
  run->Start();
  EXPECT_EQ(fixture::Next(obs).Error, "dsh: no channel: the launcher has no structured channel");
  // The signal must be given even when there was nothing to read, since other code waits on it to
  // know that the loop is over.
  ASSERT_TRUE(run->reading.Wait(base::Context().WithTimeout(fixture::kWait)));
  run->Close();
  // Read after Close, which joins the run's tasks, so the plain bool cannot be written at the same
  // time.
  EXPECT_FALSE(begun);
}

TEST(ClientTest, TimersAndTasksRunOnTheRunsClockAndEndWithClose) {
  base::FakeTime clock(base::Time{});
  Fixture f(DshParams(), &clock);
  f.run->Start();
  std::atomic<int> fired{0};
  std::atomic<bool> taskEnded{false}, lateRan{false};
  // The callback takes mu itself, and changes the count and notifies under it, so that WaitFor
  // cannot miss the change between its check and its sleep.
  ASSERT_TRUE(f.run->after(5 * base::kSecond, [&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Cancelled());
    std::lock_guard lock(f.run->mu);
    ++fired;
    f.run->seen.notify_all();
  }));
  // The timer must be asleep on the clock before it moves, as its five seconds count from then.
  clock.AwaitSleepers(1);
  clock.Advance(5 * base::kSecond);
  ASSERT_TRUE(f.run->WaitFor([&] { return fired.load() == 1; }));
  // A timer that has not fired, a task waiting on the run's context and a waiting demand.
  ASSERT_TRUE(f.run->after(base::kHour, [&](const base::Context&) { lateRan = true; }));
  ASSERT_TRUE(f.run->spawn([&](const base::Context& ctx) {
    // Nobody notifies this signal; the wait ends only because Close cancels the run's context.
    base::Signal never;
    never.Wait(ctx);
    taskEnded = true;
  }));
  auto got = f.Demand("session/prompt");
  f.peer->Take();
  f.run->Close();
  EXPECT_TRUE(taskEnded.load());  // joined by Close
  EXPECT_FALSE(lateRan.load());
  // Close returns with the read loop over, though the agent never ended its output.
  EXPECT_TRUE(f.run->reading.Notified());
  EXPECT_THROW(got.get(), base::Error);
  // A closed run refuses new work and says so by its return value; the callback is not run.
  EXPECT_FALSE(f.run->spawn([](const base::Context&) {}));
  EXPECT_FALSE(f.run->after(base::kSecond, [](const base::Context&) {}));
  f.run->Close();  // again: nothing
  EXPECT_FALSE(f.obs.Recv(base::Context().WithTimeout(fixture::kWait)));
}

TEST(ClientTest, AStoppedTimerDoesNotFire) {
  base::FakeTime clock(base::Time{});
  Fixture f(DshParams(), &clock);
  f.run->Start();
  std::atomic<int> fired{0};
  // Leaves the locking to whoever calls it. The timer from after wraps it in a lock, while
  // afterLocked is given it bare.
  auto count = [&] {
    ++fired;
    f.run->seen.notify_all();
  };
  Timer plain = f.run->after(base::kSecond, [&](const base::Context&) {
    std::lock_guard lock(f.run->mu);
    count();
  });
  Timer locked = f.run->afterLocked(base::kSecond, count);
  Timer kept = f.run->afterLocked(2 * base::kSecond, count);
  ASSERT_TRUE(plain && locked && kept);
  // All three must be asleep first, so that one step of the clock passes the deadlines of those
  // still running.
  clock.AwaitSleepers(3);
  plain.stop();
  // Stopped with mu held: it does not fire even once its wait has passed.
  {
    std::lock_guard lock(f.run->mu);
    // Moves past both the one and the two second deadlines while mu is held. `locked` is due by
    // then but cannot run its callback without mu, so the stop that follows still comes in time.
    clock.Advance(2 * base::kSecond);
    locked.stop();
  }
  // A stopped timer tests as false, like one that was refused.
  EXPECT_FALSE(plain || locked);
  ASSERT_TRUE(f.run->WaitFor([&] { return fired.load() == 1; }));  // `kept`
  // Closing before the last count joins any callback still on its way, so one fired by mistake
  // would be counted.
  f.run->Close();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(f.run->afterLocked(base::kSecond, count));
}

// ---- the agent's records ----

TEST(DecodeTest, Messages) {
  std::optional<Message> m =
      DecodeMessage(R"({"Id":"x","METHOD":"m","params":[1],"result":null,"error":{"code":3}})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->hasID);
  EXPECT_EQ(m->id, Json("x"));
  EXPECT_EQ(m->method, "m");
  EXPECT_EQ(m->params, Json::array({1}));
  // A result of null is a result: the optional is set and holds a null. The next message, which
  // has no such member, leaves it unset.
  ASSERT_TRUE(m->result);
  EXPECT_TRUE(m->result->is_null());
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->code, 3);
  // An error that is no object is treated as absent, and a method that is no string as empty;
  // neither makes the message fail to decode.
  m = DecodeMessage(R"({"id":4,"error":"not an object","method":7})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->error);
  EXPECT_FALSE(m->result);
  EXPECT_EQ(m->method, "");
  EXPECT_TRUE(m->params.is_null());
  // Only a single object on the line is a message: bare values, a list, an unfinished object and
  // two objects in a row are refused.
  for (const char* bad : {"", "1", "\"s\"", "[]", "{", "{} {}"}) EXPECT_FALSE(DecodeMessage(bad));
  // Invalid UTF-8 reads as U+FFFD.
  m = DecodeMessage("{\"method\":\"a\xff\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, "a\xEF\xBF\xBD");
}

TEST(DecodeTest, NamesAndKindsOfNestedMembers) {
  // The exact name first, else the first in byte order; what is of another kind reads as empty.
  struct Case {
    std::string line;
    Json id;
    int64_t code;
    std::string details;
  };
  // In the first row "ID" comes before "iD" in byte order, so the id is 1, and -32000.7 is cut to
  // -32000. In the second the exact "data" is chosen although its details are a number: the result
  // is empty, and "Data" is not tried instead.
  const Case cases[] = {
      {R"({"ID":1,"iD":2,"error":{"code":-32000.7,"Message":"m","DATA":{"Details":"d"}}})", 1,
       -32000, "d"},
      {R"({"Id":1,"id":2,"error":{"Code":"1","code":4,"data":{"details":5},"Data":{"details":"x"}}})",
       2, 4, ""},
      {R"({"error":{"data":"x","code":9223372036854775807}})", Json(), INT64_MAX, ""},
  };
  for (const Case& c : cases) {
    std::optional<Message> m = DecodeMessage(c.line);
    ASSERT_TRUE(m && m->error) << c.line;
    EXPECT_EQ(m->id, c.id) << c.line;
    EXPECT_EQ(m->error->code, c.code) << c.line;
    EXPECT_EQ(m->error->details, c.details) << c.line;
  }
  // Neither name is exact, and E comes before e in byte order, so "MESSAGE" wins although it is
  // written second.
  EXPECT_EQ(DecodeMessage(R"({"error":{"Message":"a","MESSAGE":"b"}})")->error->message, "b");

  std::optional<SessionUpdate> s = ReadSessionUpdate(Json::parse(
      R"({"UPDATE":{"sessionUpdate":"a"},"update":{"SessionUpdate":"b","Used":5.5,"size":"x",)"
      R"("rawInput":[1],"Content":{"c":1}},"SESSIONID":"s"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessionID, "s");
  // "b" comes from the exact "update"; the "UPDATE" written before it is passed over.
  EXPECT_EQ(s->update.kind, "b");
  EXPECT_EQ(s->update.used, 5);
  // A size that is no number is unset, not 0, while a fraction such as 5.5 is cut to 5. Raw input
  // that is a list, not an object, reads as null.
  EXPECT_FALSE(s->update.size);
  EXPECT_TRUE(s->update.rawInput.is_null());
  EXPECT_EQ(s->update.content, (Json{{"c", 1}}));
  // raw keeps the update with the names as the agent wrote them, so looking into it needs the
  // exact spelling.
  EXPECT_EQ(s->update.raw["SessionUpdate"], "b");

  // Choices of another kind are passed over; a group's own choices are not read.
  Json list = Json::parse(R"([{"ID":"a","Options":[{"value":"v","OPTIONS":[{"name":"g",)"
                          R"("options":[{"value":"deep"}]},3]},null,"x"]},{"id":""},5,)"
                          R"({"id":"b","options":{}}])");
  std::vector<ConfigOption> got = ReadConfigOptions(&list);
  // Of the five entries only "a" and "b" remain: an empty id drops an entry as surely as an entry
  // that is no object. An option whose choices are no list stays, without choices.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  ASSERT_EQ(got[0].options.size(), 1u);
  EXPECT_EQ(got[0].options[0].value, "v");
  ASSERT_EQ(got[0].options[0].options.size(), 1u);
  EXPECT_EQ(got[0].options[0].options[0].name, "g");
  EXPECT_TRUE(got[0].options[0].options[0].options.empty());
  EXPECT_EQ(got[1].id, "b");
  EXPECT_TRUE(got[1].options.empty());

  std::optional<SessionResult> r = ReadSessionResult(Json::parse(
      R"({"SessionId":"s","Modes":{"CurrentModeId":"m"},"configOptions":[{"id":"a"},{"ID":""}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sessionID, "s");
  EXPECT_EQ(r->mode, "m");
  ASSERT_EQ(r->options.size(), 1u);
  // Members of the wrong kind read as empty, and the result as a whole is still read; only one
  // that is no object gives nothing.
  r = ReadSessionResult(Json::parse(R"({"modes":"x","sessionId":1,"configOptions":{}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, "");
  EXPECT_EQ(r->sessionID, "");
  EXPECT_TRUE(r->options.empty());
  for (const char* bad : {"[]", "null", "\"s\""}) EXPECT_FALSE(ReadSessionResult(Json::parse(bad)));
}

TEST(DecodeTest, StopReason) {
  // An exact name wins wherever it stands; without one, "StopReason" comes before "stopreason",
  // since capitals sort first. A reason that is no string, or a result that is no object, reads as
  // empty rather than failing.
  const struct {
    const char* result;
    const char* want;
  } cases[] = {
      {R"({"stopReason":"max_tokens"})", "max_tokens"},
      {R"({"StopReason":"refusal"})", "refusal"},
      {R"({"STOPREASON":"a","stopReason":"b"})", "b"},
      {R"({"StopReason":"a","stopreason":"b"})", "a"},
      {R"({"stopReason":7})", ""},
      {R"({"stopReason":null})", ""},
      {R"({"other":"end_turn"})", ""},
      {R"(["end_turn"])", ""},
      {R"("end_turn")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadStopReason(Json::parse(c.result)), c.want) << c.result;
  }
}

TEST(DecodeTest, ConfigOptions) {
  Json list = Json::parse(R"([
    {"id":"model","category":"model","currentValue":"m1","options":[
      {"value":"m1","name":"One"},
      {"name":"Group","options":[{"value":"m2","name":"Two","options":[{"value":"deep"}]}]},
      "junk"]},
    {"category":"no id"},
    {"ID":"thought_level","Category":"thought_level","CurrentValue":"high"},
    7])");
  // Passed by pointer, so that a list that is not there can be given as null, as the last check
  // does.
  std::vector<ConfigOption> got = ReadConfigOptions(&list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "model");
  EXPECT_EQ(got[0].currentValue, "m1");
  // The plain choice and the group; the string between the brackets is passed over without ending
  // the list.
  ASSERT_EQ(got[0].options.size(), 2u);
  EXPECT_EQ(got[0].options[0].name, "One");
  ASSERT_EQ(got[0].options[1].options.size(), 1u);
  EXPECT_EQ(got[0].options[1].options[0].value, "m2");
  EXPECT_TRUE(got[0].options[1].options[0].options.empty());  // a group holds plain choices
  EXPECT_EQ(got[1].id, "thought_level");
  EXPECT_EQ(got[1].category, "thought_level");
  EXPECT_EQ(got[1].currentValue, "high");
  Json notList = Json::object();
  EXPECT_TRUE(ReadConfigOptions(&notList).empty());
  EXPECT_TRUE(ReadConfigOptions(nullptr).empty());
}

// A reply's id is matched by the number it reads as; the handshake's version and a reply's
// config options are read with names in any case, and one of another kind reads as none.
TEST(DecodeTest, WhatRepliesAreMatchedAndCheckedBy) {
  // An id that is no number reads as 0, which matches no request, since the run's ids count from
  // 1. A number too large for the type becomes its largest value and does not wrap round to a
  // small id that might be waiting.
  const struct {
    const char* line;
    int64_t id;
  } ids[] = {
      {R"({"id":5})", 5},
      {R"({"ID":5})", 5},
      {R"({"Id":1,"id":2})", 2},
      {R"({"id":"5"})", 0},
      {R"({"id":18446744073709551615})", std::numeric_limits<int64_t>::max()},
      {R"({"id":-9223372036854775808})", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ids) {
    std::optional<Message> m = DecodeMessage(c.line);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->idNumber, c.id) << c.line;
  }
  // Anything that is no usable number reads as 0 and so fails a check against version 1. A
  // fraction is cut, and 18446744073709551616 stops at the largest value.
  const struct {
    const char* result;
    int64_t version;
  } versions[] = {
      {R"({"protocolVersion":1})", 1},
      {R"({"ProtocolVersion":1})", 1},
      {R"({"protocolVersion":1.9})", 1},
      {R"({"protocolVersion":"1"})", 0},
      {R"({"protocolVersion":null})", 0},
      {R"({"protocolVersion":1e999})", 0},
      {R"({"protocolVersion":18446744073709551616})", std::numeric_limits<int64_t>::max()},
      {R"({})", 0},
      {R"([1])", 0},
  };
  for (const auto& c : versions) {
    // 1e999 is more than a double can hold, yet the line has to parse for its version to be read
    // as 0.
    std::optional<Json> result = rpcjson::Parse(c.result);
    ASSERT_TRUE(result) << c.result;
    EXPECT_EQ(ReadProtocolVersion(*result), c.version) << c.result;
  }
  // In the third row the exact name holds an object and the other spelling a proper list. The name
  // is chosen before its kind is looked at, so the answer is no options.
  const struct {
    const char* result;
    std::vector<std::string> ids;
  } options[] = {
      {R"({"configOptions":[{"id":"a"},{"id":"b"}]})", {"a", "b"}},
      {R"({"CONFIGOPTIONS":[{"id":"a"}]})", {"a"}},
      {R"({"configOptions":{"id":"a"},"ConfigOptions":[{"id":"b"}]})", {}},
      {R"({"configOptions":null})", {}},
      {R"({"options":[{"id":"a"}]})", {}},
      {R"([{"id":"a"}])", {}},
  };
  for (const auto& c : options) {
    std::vector<std::string> got;
    for (const ConfigOption& o : ReadResultConfigOptions(Json::parse(c.result))) {
      got.push_back(o.id);
    }
    EXPECT_EQ(got, c.ids) << c.result;
  }
}

TEST(DecodeTest, SessionUpdates) {
  Json params = Json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call",
    "toolCallId":"c1","title":"Run ls","status":"pending","rawInput":{"command":"ls"},
    "content":[{"type":"content","content":{"type":"text","text":"out"}}],
    "used":1200,"size":200000,"configOptions":[{"id":"mode"}],"extra":true}})");
  std::optional<SessionUpdate> s = ReadSessionUpdate(params);
  ASSERT_TRUE(s);
  const Update& u = s->update;
  EXPECT_EQ(u.kind, "tool_call");
  EXPECT_EQ(u.callID, "c1");
  EXPECT_EQ(u.title, "Run ls");
  EXPECT_EQ(u.status, "pending");
  EXPECT_EQ(u.rawInput, (Json{{"command", "ls"}}));
  // The content here is a list of blocks, so it is read with ContentsText; a message chunk has a
  // single block and takes ContentText.
  EXPECT_EQ(acp::ContentsText(u.content), "out");
  EXPECT_EQ(u.used, 1200);
  EXPECT_EQ(u.size, 200000);
  ASSERT_EQ(u.options.size(), 1u);
  // A member that the reader has no field for can still be found in raw.
  EXPECT_EQ(u.raw["extra"], true);
  // Neither a session id nor a kind is given, and the update is still read: an update that is an
  // object is enough.
  s = ReadSessionUpdate(Json::parse(R"({"update":{"rawInput":"ls","used":"many"}})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->update.rawInput.is_null());
  EXPECT_FALSE(s->update.used);
  EXPECT_FALSE(s->update.size);
  EXPECT_TRUE(s->update.content.is_null());
  for (const char* bad : {R"({"update":[]})", R"({"update":"x"})", "{}", "[]", "null"}) {
    EXPECT_FALSE(ReadSessionUpdate(Json::parse(bad))) << bad;
  }
}

TEST(DecodeTest, WhatTheRunsSend) {
  // The environment is given with B first and goes out sorted by name, so the same settings give
  // the same bytes.
  EXPECT_EQ(rpcjson::Encode(
                ToolServerEntry("quav", "/bin/quav", {"mcp", "--x"}, {{"B", "2"}, {"A", "1"}})),
            R"({"args":["mcp","--x"],"command":"/bin/quav","env":[{"name":"A","value":"1"},)"
            R"({"name":"B","value":"2"}],"name":"quav"})");
  // Empty arguments and environment are written as empty lists and not left out.
  EXPECT_EQ(rpcjson::Encode(ToolServerEntry("t", "/t", {}, {})),
            R"({"args":[],"command":"/t","env":[],"name":"t"})");
  EXPECT_EQ(rpcjson::Encode(PromptBlocks("a <b>")),
            R"([{"text":"a \u003cb\u003e","type":"text"}])");
  // A list of texts gives one block for each, in order; the texts are not joined.
  EXPECT_EQ(rpcjson::Encode(PromptBlocks(std::vector<std::string>{"one", "two"})),
            R"([{"text":"one","type":"text"},{"text":"two","type":"text"}])");
}

}  // namespace
}  // namespace quav::session::harness::acpclient
