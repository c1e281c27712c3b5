// dsh's permission asks held for the person and answered, the requests dsh makes that quav does
// not handle, and interrupts.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/dsh/dsh_testing.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/utf8.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::dsh {
namespace {

using base::Thrown;
using ::testing::ElementsAre;
using testing::Kinds;
using testing::Next;
using testing::Until;
using Failure = fixture::PeerChannel::Failure;

// Plays dsh's side of a run and checks what the run sends back and what it emits for permission
// asks and interrupts. The helpers build the params of an ask and the person's answer, and the
// fixture adds a way to hold an ask and to run a blocking interrupt on its own thread. Tests with
// a run bring it to its prompt with Ready and usually open a turn with Prompt, since an ask
// outside a turn is not held. Observations come through obs_ in order, so each one must be read
// before the next can be checked. The reading and describing functions are also tested directly,
// without a run.
Json Options(std::initializer_list<std::pair<const char*, const char*>> kinds) {
  Json list = Json::array();
  for (const auto& [id, kind] : kinds) list.push_back(Json{{"optionId", id}, {"kind", kind}});
  return list;
}

// The lasting allow stands first on purpose: an answer of "allow" must still send "once".
const Json kAllowAndDeny =
    Options({{"always", "allow_always"}, {"once", "allow_once"}, {"no", "reject_once"}});

// By default the ask names a call the run has not seen, so the held text comes from the title
// "Edit".
Json Permission(const Json& options, Json call = Json{{"toolCallId", "c9"}, {"title", "Edit"}},
                std::string_view session = testing::kSession) {
  return Json{{"sessionId", session}, {"toolCall", std::move(call)}, {"options", options}};
}

Answer Pick(std::string choice) {
  Answer a;
  a.Choice = std::move(choice);
  return a;
}

const Json kCancelled = Json::parse(R"({"outcome":{"outcome":"cancelled"}})");

// A null pointer means nothing was thrown and reads as "no failure", which lets a test compare
// success and failure alike as text.
std::string TextOf(const std::exception_ptr& e) { return e ? base::TextOf(e) : "no failure"; }

class AsksTest : public testing::RunTest {
 protected:
  // An ask of dsh with the id, held for the person; gives the held request.
  Observation Held(const Json& id, const Json& params) {
    // The ask goes through the run's read loop, so the next observation must be the held one;
    // anything emitted before has to be read first.
    peer_->Ask(id, "session/request_permission", params);
    Observation o = Next(obs_);
    EXPECT_EQ(o.Kind, KindHeld) << KindName(o.Kind);
    return o;
  }
  // An interrupt on a task of its own; join() gives its failure.
  struct Interrupting {
    // Written by the thread, so it may be read only after join(). It is declared before the thread
    // because members are destroyed in reverse order: the thread is joined while err still exists.
    std::exception_ptr err;
    std::jthread t;  // joined as it goes, also after a failed assertion
    void join() { t.join(); }
  };
  void Interrupt(Interrupting& i, base::Context ctx = {}) {
    // The thread keeps a reference to `i`, which must stay in place until it is joined; the
    // context is copied into the thread.
    i.t = std::jthread([this, &i, ctx] { i.err = Thrown([&] { run_->Interrupt(ctx); }); });
  }
};

// Pairs each option list with the ids picked from it: the last one-time option, else the first
// lasting one. An odd kind adds nothing, and options that are no list give neither id.
TEST_F(AsksTest, TheOptionsThatAllowAndDeny) {
  struct Case {
    Json options;
    const char* allow;
    const char* deny;
  } cases[] = {
      {kAllowAndDeny, "once", "no"},
      {Options({{"a1", "allow_once"}, {"a2", "allow_always"}, {"a3", "allow_once"}}), "a3", ""},
      {Options({{"r1", "reject_always"}, {"r2", "reject_always"}}), "", "r1"},
      {Options({{"r1", "reject_always"}, {"r2", "reject_once"}, {"x", "odd"}}), "", "r2"},
      {Json("none"), "", ""},
  };
  for (const Case& c : cases) {
    PermissionAsk p = ReadPermissionAsk(Permission(c.options));
    EXPECT_EQ(p.allow, c.allow) << c.options.dump();
    EXPECT_EQ(p.deny, c.deny) << c.options.dump();
  }
}

// Member names match in any letter case, and of "OPTIONS" and "options" the later one counts, so
// the id is "a" and not "x". A member of the wrong type reads as empty without spoiling its
// neighbours: the title 1 is lost while the call id stays.
TEST(PermissionAskTest, NamesAndKindsOfItsMembers) {
  PermissionAsk p = ReadPermissionAsk(Json::parse(
      R"({"SessionId":"s","ToolCall":{"TOOLCALLID":"c","Title":1,"rawInput":{"command":"ls"}},)"
      R"("OPTIONS":[{"optionId":"x","kind":"allow_once"}],)"
      R"("options":[5,null,{"OptionId":"a","KIND":"allow_once"},{"optionId":"b","kind":["reject_once"]}]})"));
  EXPECT_EQ(p.sessionID, "s");
  EXPECT_EQ(p.callID, "c");
  EXPECT_EQ(p.title, "");
  EXPECT_EQ(p.rawInput, (Json{{"command", "ls"}}));
  // Of the four elements only the third yields an id: 5 and null are dropped, and the last has a
  // list as its kind, which matches no option kind.
  EXPECT_EQ(p.allow, "a");
  EXPECT_EQ(p.deny, "");
  // A raw input that is a string is not kept, and options given as an object count as none.
  p = ReadPermissionAsk(
      Json::parse(R"({"toolCall":{"toolCallId":"c","rawInput":"ls"},"options":{}})"));
  EXPECT_EQ(p.callID, "c");
  EXPECT_TRUE(p.rawInput.is_null());
  p = ReadPermissionAsk(Json::parse(R"({"toolCall":["c"],"sessionId":["s"]})"));
  EXPECT_EQ(p.callID, "");
  EXPECT_EQ(p.sessionID, "");
  // Params that are no object at all give an empty ask and no failure.
  EXPECT_EQ(ReadPermissionAsk(Json("x")).sessionID, "");
}

TEST_F(AsksTest, AnAskIsHeldAndAnswered) {
  Ready();
  Prompt();
  // Reported before the ask, so the run knows call c1 by the time dsh asks about it.
  peer_->Update(Json{{"sessionUpdate", "tool_call"},
                     {"toolCallId", "c1"},
                     {"title", "Shell"},
                     {"rawInput", {{"command", "rm -rf build\nls"}, {"justification", "clean"}}}});
  // Takes the tool call's own observation off the queue, as Held expects the held request next.
  Next(obs_);
  // The ask's title must not show: a known call is described from its earlier report, hence
  // "Shell" below.
  Observation held =
      Held(12, Permission(kAllowAndDeny, Json{{"toolCallId", "c1"}, {"title", "ignored"}}));
  EXPECT_EQ(held.TurnID, "t1");
  EXPECT_EQ(held.RequestID, "n:12");
  EXPECT_EQ(held.RequestKind, "permission");
  // The text carries the command's first line only, while the detail keeps both lines.
  EXPECT_EQ(held.Text, "Shell: rm -rf build");
  EXPECT_THAT(held.Choices, ElementsAre("allow", "deny"));
  ASSERT_TRUE(held.Detail);
  RequestDetail shell;
  shell.Tool = "Shell";
  shell.Command = "rm -rf build\nls";
  shell.Dir = dir_.path();
  shell.Reason = "clean";
  // Compared whole, so a path or diff that should not be there fails the test as well.
  EXPECT_EQ(*held.Detail, shell);
  // The choice words: allow and deny are dsh's options, any other is refused and leaves the ask.
  EXPECT_EQ(TextOf(Thrown([&] { run_->Respond(base::Context(), "n:12", Pick("deny_stop")); })),
            "dsh: \"deny_stop\" is not a choice of this request");
  // Number 7 was never asked, which is told apart from a wrong choice on an open ask.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:7", Pick("allow")); }),
                       ErrNoOpenRequest));
  run_->Respond(base::Context(), "n:12", Pick("allow"));
  Json sent = peer_->TakeMessage();
  EXPECT_EQ(sent, Json::parse(R"({"id":12,"jsonrpc":"2.0",
      "result":{"outcome":{"optionId":"once","outcome":"selected"}}})"));
  Observation resolved = Next(obs_);
  EXPECT_EQ(resolved.Kind, KindResolved);
  EXPECT_EQ(resolved.TurnID, "t1");
  EXPECT_EQ(resolved.RequestID, "n:12");
  // The first answer closed the ask, so a second one finds nothing and is not sent.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:12", Pick("deny")); }),
                       ErrNoOpenRequest));

  // A deny-only ask of an unknown call, under a string id.
  Json raw{{"file_path", "/w/a.go"},
           {"description", "write it"},
           {"sandbox_permissions", "write /w"},
           {"content", "package a\n"}};
  // A lasting rejection is enough for the ask to be held, since it gives the person a way to
  // refuse.
  held = Held("abc", Permission(Options({{"r", "reject_always"}}),
                                Json{{"toolCallId", "c2"}, {"title", "Write"}, {"rawInput", raw}}));
  EXPECT_EQ(held.RequestID, "s:abc");
  EXPECT_EQ(held.Text, "Write: /w/a.go (asks for write /w)");
  EXPECT_THAT(held.Choices, ElementsAre("deny"));
  RequestDetail write;
  write.Tool = "Write";
  write.Paths = {"/w/a.go"};
  write.Diff = "package a\n";
  write.Reason = "write it";
  EXPECT_EQ(*held.Detail, write);
  // Without an allow option the word is refused, and the ask stays open for the deny that follows.
  EXPECT_EQ(TextOf(Thrown([&] { run_->Respond(base::Context(), "s:abc", Pick("allow")); })),
            "dsh: \"allow\" is not a choice of this request");
  run_->Respond(base::Context(), "s:abc", Pick("deny"));
  EXPECT_EQ(peer_->TakeMessage()["result"]["outcome"]["optionId"], "r");
  EXPECT_EQ(Next(obs_).Kind, KindResolved);
}

TEST_F(AsksTest, AsksThatAreNotHeld) {
  Ready();
  // Outside a turn.
  peer_->Ask(1, "session/request_permission", Permission(kAllowAndDeny));
  // The ask is answered at once with the cancelled outcome, under the same id, as there is no turn
  // to hold it for.
  EXPECT_EQ(peer_->TakeMessage(), (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", kCancelled}}));
  Prompt();
  // Without a way to deny, and for another session.
  peer_->Ask(2, "session/request_permission", Permission(Options({{"a", "allow_once"}})));
  EXPECT_EQ(peer_->TakeMessage()["result"], kCancelled);
  peer_->Ask(3, "session/request_permission", Permission(kAllowAndDeny, {}, "ses-other"));
  EXPECT_EQ(peer_->TakeMessage()["result"], kCancelled);
  // None of the three asks may have reached the person. SoFar sends an ask of its own through the
  // read loop behind them, so nothing still under way is missed.
  EXPECT_THAT(Kinds(SoFar()), ElementsAre());

  // A request quav does not handle is refused, and the run reads on.
  peer_->Ask("r1", "fs/read_text_file", Json{{"path", "/etc/passwd"}});
  EXPECT_EQ(peer_->TakeMessage(), Json::parse(R"({"error":{"code":-32601,
      "message":"quav does not handle fs/read_text_file"},"id":"r1","jsonrpc":"2.0"})"));
  Observation warned = Next(obs_);
  EXPECT_EQ(warned.Kind, KindWarning);
  EXPECT_EQ(warned.Text,
            "dsh asked for fs/read_text_file, which quav does not handle; it was refused.");
  // The refusal left the run and its turn working: the next ask is held as usual.
  EXPECT_EQ(Held(4, Permission(kAllowAndDeny)).Text, "Edit");
}

TEST_F(AsksTest, TheDiffIsCutWithinUTF8) {
  Call call;
  call.name = "Write";
  std::string content;
  while (content.size() < 3000) content += "é";  // two bytes: 2000 falls inside none
  // The 3000 bytes of two-byte characters become 3001 with the "x", so every character now starts
  // at an odd offset. The first 2000 bytes then hold the "x", 999 whole characters and half of
  // another; dropping that half leaves 1999.
  content = "x" + content;                       // now it does
  call.raw = Json{{"content", content}};
  RequestDetail d = askDetail(call, "/w");
  EXPECT_LE(d.Diff.size(), 2000u);
  EXPECT_GE(d.Diff.size(), 1998u);
  EXPECT_TRUE(base::ValidUTF8(d.Diff));
  // A call with neither name nor input still gets a readable text.
  EXPECT_EQ(askText(Call{}), "a tool");
}

// The raw input's members are read with names in any case; one of another kind is none, and a
// description that is not a text leaves the reason to the justification or to nothing.
TEST(AskDetailTest, NamesAndKindsOfTheRawInput) {
  Call call;
  call.name = "Bash";
  call.raw = Json::parse(
      R"({"COMMAND":"make","Description":"build","Sandbox_Permissions":"net","file_path":7,)"
      R"("PATH":"a.go"})");
  // The file_path is a number and reads as empty, so "PATH" supplies the path.
  RequestDetail d = askDetail(call, "/w");
  EXPECT_EQ(d.Command, "make");
  EXPECT_EQ(d.Dir, "/w");
  EXPECT_EQ(d.Reason, "build");
  EXPECT_THAT(d.Paths, ElementsAre("a.go"));
  EXPECT_EQ(askText(call), "Bash: make (asks for net)");
  EXPECT_EQ(describe(call.raw).description, "build");

  // Each member has the wrong type here. They all read as empty, and the text falls back to the
  // tool's name.
  call.raw = Json::parse(R"({"command":["make"],"description":5,"content":{"a":1}})");
  d = askDetail(call, "/w");
  EXPECT_EQ(d.Command, "");
  EXPECT_EQ(d.Reason, "");
  EXPECT_EQ(d.Diff, "");
  EXPECT_TRUE(d.Paths.empty());
  EXPECT_EQ(askText(call), "Bash");
  call.raw = Json::parse(R"({"justification":"why","description":"what"})");
  EXPECT_EQ(askDetail(call, "/w").Reason, "why");
  // An input that is itself a string is not taken for a command.
  call.raw = Json("make");
  EXPECT_EQ(askText(call), "Bash");
  // The summary comes from the URL when a query is there too.
  EXPECT_EQ(describe(Json::parse(R"({"URL":"u","query":"q"})")).summary, "u");
}

TEST_F(AsksTest, AnswersThatDoNotReachDsh) {
  Ready();
  Prompt();
  Held(5, Permission(kAllowAndDeny));
  // Not delivered: the ask stays open.
  peer_->FailNext(Failure::kNotDelivered);
  // The failed send must leave the entry in `asks`, as the second Respond below needs it to get as
  // far as a send.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:5", Pick("deny")); }),
                       ErrAnswerNotDelivered));
  // No observation tells of the failed attempt, since for the person the ask has not changed.
  // SoFar also needs an answer from the run, which shows it still works.
  EXPECT_THAT(Kinds(SoFar()), ElementsAre());
  // Maybe in part: the ask is closed and the run takes no more input.
  peer_->FailNext(Failure::kUncertain);
  // An answer that may have arrived cannot be sent again, as dsh could get two for one request.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:5", Pick("deny")); }),
                       ErrAnswerUncertain));
  // Emitted is used in place of SoFar, which would wait for an answer that this run no longer
  // sends.
  std::vector<Observation> os = Emitted();
  ASSERT_THAT(Kinds(os), ElementsAre(KindRuntimeFailed, KindRequestClosed));
  EXPECT_EQ(os[1].TurnID, "t1");
  EXPECT_EQ(os[1].RequestID, "n:5");
  EXPECT_EQ(os[1].Resolution, ResolutionCancelled);
  EXPECT_EQ(os[1].ClosedReason, "delivery_uncertain");
  // The same call as before now finds no open request, so the entry is gone.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:5", Pick("deny")); }),
                       ErrNoOpenRequest));
}

TEST_F(AsksTest, ADoubleInterruptSendsOneCancel) {
  // Before the first prompt there is no turn, and the interrupt fails at once without sending or
  // waiting.
  EXPECT_TRUE(base::Is(Thrown([&] { Ready()->Interrupt(base::Context()); }), ErrNoTurn));
  Json p = Prompt();
  Held(1, Permission(kAllowAndDeny));
  // Interrupt blocks until the turn ends, and the turn ends only when this test makes the peer
  // fail the prompt, so each interrupt needs a thread of its own.
  Interrupting first;
  Interrupt(first);
  EXPECT_EQ(peer_->TakeRequest("session/cancel"),
            Json::parse(R"({"jsonrpc":"2.0","method":"session/cancel",
                            "params":{"sessionId":"ses-1"}})"));
  // The cancel was read first, then this answer: asks are withdrawn only after the cancel has been
  // sent.
  EXPECT_EQ(peer_->TakeMessage(), (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", kCancelled}}));
  // The entry is erased before its cancelled answer is written, so having read that answer the
  // test can rely on the ask being gone.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Respond(base::Context(), "n:1", Pick("allow")); }),
                       ErrNoOpenRequest));
  // An ask that comes after the first interrupt is held, and the second takes it out.
  Held(2, Permission(kAllowAndDeny));
  Interrupting second;
  Interrupt(second);
  // The next message is the answer to ask 2 and not another cancel, which is how the test sees
  // that the second interrupt sent none.
  EXPECT_EQ(peer_->TakeMessage(), (Json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", kCancelled}}));
  testing::ExpectNothingMoreSent(*run_, *peer_);
  // Whatever dsh's error says, the turn was interrupted.
  peer_->Fail(p, -32603, "Internal error: aborted by the network");
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindTurnFailed, KindReady));
  // The turn was marked as stopping, so dsh's own error text is replaced by "interrupted".
  EXPECT_EQ(os[0].Error, "interrupted");
  EXPECT_EQ(os[0].End, EndStopped);
  // Both waits end with the one turn; the joins come before err is read.
  first.join();
  second.join();
  EXPECT_EQ(TextOf(first.err), "no failure");
  EXPECT_EQ(TextOf(second.err), "no failure");
}

TEST_F(AsksTest, ACancelThatWasNotSentLeavesTheTurnAsItWas) {
  Ready();
  Json p = Prompt();
  Held(1, Permission(kAllowAndDeny));
  peer_->FailNext(Failure::kNotDelivered);
  // The interrupt throws without waiting for the turn's end, so it can be called on the test's own
  // thread.
  EXPECT_TRUE(base::Is(Thrown([&] { run_->Interrupt(base::Context()); }), ErrAnswerNotDelivered));
  // The ask is still the person's, and the next interrupt sends the cancel.
  run_->Respond(base::Context(), "n:1", Pick("deny"));
  EXPECT_EQ(peer_->TakeMessage()["result"]["outcome"]["optionId"], "no");
  // Reads the resolved observation of the answer, so that Until below starts with the end of the
  // turn.
  Next(obs_);
  {
    // The run's read loop works on another thread, so its fields are read under its lock.
    std::lock_guard lock(run_->mu);
    EXPECT_FALSE(run_->active->stopping);
  }
  // An error now is dsh's own, not the interrupt's.
  peer_->Fail(p, -32603, "rate limit");
  std::vector<Observation> os = Until(obs_, KindReady);
  // The same kind of failure as after a sent cancel, but the text and the end reason are now taken
  // from dsh's error.
  EXPECT_EQ(os[0].Error, "dsh: rate limit");
  EXPECT_EQ(os[0].End, EndLimited);

  Prompt();
  Interrupting again;
  Interrupt(again);
  peer_->TakeRequest("session/cancel");
  // Close must release an interrupt that is still waiting; without that the join below would hang.
  run_->Close();
  again.join();
  EXPECT_TRUE(again.err) << "an interrupt outlived Close";
}

TEST_F(AsksTest, DshDoesNotEndTheTurn) {
  base::FakeTime clock(base::Time{});
  // Set before Ready, because Open hands the clock to the adapter when it creates the run.
  clock_ = &clock;
  Ready();
  Prompt();
  Interrupting i;
  Interrupt(i);
  peer_->TakeRequest("session/cancel");
  // The clock may move only once the interrupt is asleep on it; moved earlier, the time would pass
  // before the wait began.
  clock.AwaitSleepers(1);
  // The fixture leaves the adapter's Start at zero, so the default of 30 s applies.
  clock.Advance(30 * base::kSecond);
  i.join();
  EXPECT_EQ(TextOf(i.err), "harness refused interrupt: dsh did not end the turn within 30s");
  {
    std::lock_guard lock(run_->mu);
    ASSERT_TRUE(run_->active);
    // The timeout ends the caller's wait, not the turn: it stays active and marked as stopping.
    EXPECT_TRUE(run_->active->stopping);
  }
  // The caller's own end ends the wait with the caller's error.
  std::stop_source stop;
  Interrupting mine;
  // The cancel is already out, so this interrupt goes straight to the wait, which only its own
  // context ends.
  Interrupt(mine, base::Context(stop.get_token()));
  clock.AwaitSleepers(1);
  stop.request_stop();
  mine.join();
  EXPECT_TRUE(base::Is(mine.err, base::ErrCanceled)) << TextOf(mine.err);
  // The clock lives on this function's stack while run_ belongs to the fixture, so the run is
  // closed and let go here, before the clock is destroyed.
  run_->Close();
  run_.reset();
}

}  // namespace
}  // namespace quav::session::harness::dsh
