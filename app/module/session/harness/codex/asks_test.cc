// The program's requests for a decision: what is held and how it reads, what the adapter answers
// or refuses itself, the answers written back, and the ways an open request closes unanswered.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

// The choices, in order, that a command approval offers; the tests compare whole vectors, so order
// counts. A tool-call elicitation offers only allow and deny, yet deny_stop is still accepted as
// its answer.
const std::vector<std::string> kThree = {"allow", "deny", "deny_stop"};

// Permissions are answered by the choice. A question also takes the text, but only while the
// choice is empty, so a test of free text passes "" as the first argument.
harness::Answer Choose(std::string choice, std::string text = "") {
  harness::Answer a;
  a.Choice = std::move(choice);
  a.Text = std::move(text);
  return a;
}

// A run at its prompt whose routines the test calls itself, as the read task would, with the
// main thread's turn t1 bound to the program's turn n1.
class AsksTest : public ::testing::Test {
 protected:
  // Binds the two names the tests tell apart: t1, which observations carry, and n1, which the
  // program's requests carry as turnId. The guard comes after Running has returned and covers the
  // direct writes to the run's own fields.
  void SetUp() override {
    turn = testing::Running(*run, "t1", "n1");
    std::lock_guard lock(run->mu);
    run->turns = 1;
    run->history.push_back("n1");
  }

  // Runs the request handler on the test's own thread. The id is Json so that 12 and "12" stay
  // different. The params must be valid JSON of some kind, or the parse throws before the adapter
  // sees them. Tests release run->mu before calling this.
  void Ask(const Json& id, const std::string& method, std::string_view params) {
    run->request(run->ctx, id, method, Json::parse(params));
  }
  // Takes one observation off the stream. Each Ask, answer or closing leaves its own, so a test
  // must take the held one before it can look at what an answer produced.
  Observation Next() { return testing::Next(obs); }
  // What the adapter wrote, without the "jsonrpc" member.
  Json Written() {
    // Takes the next message in writing order, which lets a test show that nothing was written
    // earlier: had there been an extra message, it would turn up here instead. A missing "jsonrpc"
    // reads as "" and fails the check without throwing.
    Json m = peer->TakeMessage();
    EXPECT_EQ(m.value("jsonrpc", ""), "2.0");
    m.erase("jsonrpc");
    return m;
  }

  // Declaration order matters here: the run is built from the peer and the receiver from the run,
  // and default initialisers run from top to bottom.
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, nullptr, false);
  Receiver<Observation> obs = run->Observations();
  // Shared with the run, so changes a test makes to items or stop through this pointer, with
  // run->mu held, are what the run's routines then read.
  std::shared_ptr<RootTurn> turn;
};

TEST_F(AsksTest, RequestsAreHeldWithTheirTextChoicesAndDetail) {
  struct Case {
    const char* method;
    const char* params;
    const char* text;
    // The expected RequestKind, which is not the "kind" member inside params; that member shows up
    // in the text and in the tool instead.
    const char* kind;
    const char* tool;
    // An empty list stands for a question without options, which can only be answered with text.
    std::vector<std::string> choices;
  };
  const Case cases[] = {
      {"item/commandExecution/requestApproval",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"ls -la","cwd":"/w",
           "reason":"look around","commandActions":[{"type":"listFiles"},{"type":""}]})",
       "Run: ls -la (look around)", "permission", "commandExecution", kThree},
      {"item/commandExecution/requestApproval",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"curl x","reason":"fetch",
           "networkApprovalContext":{"host":"example.com","protocol":"https"}})",
       "Access network: https://example.com (fetch)", "permission", "networkAccess", kThree},
      {"item/commandExecution/requestApproval",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"y","kind":"writeStdin"})",
       "Send terminal input: y", "permission", "writeStdin", kThree},
      {"item/commandExecution/requestApproval",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"make","kind":"command"})",
       "Run: make", "permission", "commandExecution", kThree},
      {"item/commandExecution/requestApproval",
       R"({"ThreadId":"thr-main","TURNID":"n1","itemId":"i1","Command":"rm x","kind":"unlink"})",
       "Approve unlink: rm x", "permission", "unlink", kThree},
      {"mcpServer/elicitation/request",
       R"({"threadId":"thr-main","turnId":"n1","serverName":"docs","message":"Look it up?",
           "_meta":{"codex_approval_kind":"mcp_tool_call"}})",
       "docs: Look it up?",
       "permission",
       "docs",
       {"allow", "deny"}},
      {"item/tool/requestUserInput",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i2","questions":[
           {"id":"pick","header":"H","question":"Which one?",
            "options":[{"label":"A","description":"a"},{"label":"B","description":"b"}]}]})",
       "Which one?",
       "question",
       "",
       {"A", "B"}},
      {"item/tool/requestUserInput",
       R"({"threadId":"thr-main","turnId":"n1","itemId":"i2",
           "questions":[{"id":"free","question":"Why?"}]})",
       "Why?",
       "question",
       "",
       {}},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The row's position becomes its request id, so the first row is held as "q1". No row is
    // answered, which leaves all of them open for the checks after the loop.
    Ask(++id, c.method, c.params);
    Observation o = Next();
    EXPECT_EQ(o.Kind, KindHeld);
    EXPECT_EQ(o.TurnID, "t1");
    EXPECT_EQ(o.RequestID, "q" + std::to_string(id));
    EXPECT_EQ(o.RequestKind, c.kind);
    EXPECT_EQ(o.Text, c.text);
    EXPECT_EQ(o.Choices, c.choices);
    // An assertion, not an expectation, because the lines below dereference the optional and must
    // not run when it is empty.
    ASSERT_TRUE(o.Detail.has_value());
    EXPECT_EQ(o.Detail->Tool, c.tool);
    EXPECT_TRUE(o.Detail->Subagent.empty());
    // Only the first row carries cwd and commandActions. Its second action has an empty type and
    // is dropped, so two actions give one entry.
    if (id == 1) {
      EXPECT_EQ(o.Detail->Command, "ls -la");
      EXPECT_EQ(o.Detail->Dir, "/w");
      EXPECT_EQ(o.Detail->Reason, "look around");
      EXPECT_EQ(o.Detail->Actions, std::vector<std::string>{"listFiles"});
    }
  }
  std::lock_guard lock(run->mu);
  // The size is checked first because operator[] on the map would add an empty entry for a missing
  // key. "q7" is the seventh row, the question with options A and B; its entry keeps the
  // question's id, needed to key the answer, and both names of the turn.
  EXPECT_EQ(run->asks.size(), std::size(cases));
  EXPECT_EQ(run->asks["q7"].question, "pick");
  EXPECT_EQ(run->asks["q7"].turn, "t1");
  EXPECT_EQ(run->asks["q7"].native, "n1");
}

TEST_F(AsksTest, ACommandApprovalWithoutItsCommandReadsTheItem) {
  {
    std::lock_guard lock(run->mu);
    // The key is thread, turn and item together, so an item is found only under the same thread
    // and turn as the request that names it.
    turn->items[ItemKey{"thr-main", "n1", "i1"}] = Json::parse(
        R"({"id":"i1","type":"commandExecution","command":"npm test","cwd":"/repo",
            "commandActions":[{"type":"unknown"}]})");
    // The turn has no payload of i2 yet: the buffered notices have two, and the last wins; one
    // of another turn does not count.
    for (const char* item : {R"({"id":"i2","command":"make old","cwd":"/a"})",
                             R"({"id":"i2","command":"make new","cwd":"/b"})"}) {
      BufferedNotice b;
      b.event.ThreadID = "thr-main";
      b.event.TurnID = "n1";
      b.event.Item = Json::parse(item);
      run->buffered.push_back(std::move(b));
    }
    // Pushed last on purpose: if the lookup took the last notice for i2 without comparing turns,
    // the text would read "make other" and not "make new".
    BufferedNotice other;
    other.event.ThreadID = "thr-main";
    other.event.TurnID = "n0";
    other.event.Item = Json::parse(R"({"id":"i2","command":"make other"})");
    run->buffered.push_back(std::move(other));
  }
  const std::string method = "item/commandExecution/requestApproval";
  Ask(1, method, R"({"threadId":"thr-main","turnId":"n1","itemId":"i1"})");
  Observation o = Next();
  EXPECT_EQ(o.Text, "Run: npm test");
  EXPECT_EQ(o.Detail->Command, "npm test");
  EXPECT_EQ(o.Detail->Dir, "/repo");
  EXPECT_EQ(o.Detail->Actions, std::vector<std::string>{"unknown"});

  // The request's own members win; an empty list of actions is its own answer.
  Ask(2, method,
      R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","cwd":"/own","commandActions":[]})");
  o = Next();
  // The fallback works member by member: the command is missing from the request and comes from
  // the item, while the directory is the request's own "/own". The empty list is kept, where the
  // item would have given "unknown".
  EXPECT_EQ(o.Detail->Command, "npm test");
  EXPECT_EQ(o.Detail->Dir, "/own");
  EXPECT_TRUE(o.Detail->Actions.empty());

  Ask(3, method, R"({"threadId":"thr-main","turnId":"n1","itemId":"i2","commandActions":null})");
  o = Next();
  EXPECT_EQ(o.Text, "Run: make new");
  EXPECT_EQ(o.Detail->Dir, "/b");

  // Item i9 is in neither the turn nor the notices. The request is reported all the same, with
  // nothing after the prefix.
  Ask(4, method, R"({"threadId":"thr-main","turnId":"n1","itemId":"i9"})");
  EXPECT_EQ(Next().Text, "Run: ");
}

TEST_F(AsksTest, AFileChangeShowsItsPathsAndDiffs) {
  {
    std::lock_guard lock(run->mu);
    // The changes are uneven on purpose: the first has a path and a diff, the second only a path,
    // the third an empty path with a diff.
    turn->items[ItemKey{"thr-main", "n1", "f1"}] = Json::parse(
        R"({"id":"f1","type":"fileChange","changes":[
            {"path":"/w/a.txt","kind":"update","diff":"@@ -1 +1 @@"},
            {"path":"/w/b.txt","kind":"add"},{"path":"","diff":"+x"}]})");
  }
  const std::string method = "item/fileChange/requestApproval";
  Ask(1, method,
      R"({"threadId":"thr-main","turnId":"n1","itemId":"f1","blockedPath":"/etc",
          "grantRoot":"/w","reason":"write here"})");
  Observation o = Next();
  EXPECT_EQ(o.Text, "Change files (write here)");
  EXPECT_EQ(o.Detail->Tool, "fileChange");
  // Paths and diffs are gathered separately and empty ones skipped, so the two do not line up: the
  // paths come from changes one and two, the diff from one and three, joined by a newline.
  EXPECT_EQ(o.Detail->Paths, (std::vector<std::string>{"/w/a.txt", "/w/b.txt"}));
  EXPECT_EQ(o.Detail->Diff, "@@ -1 +1 @@\n+x");
  // When both are present grantRoot wins over blockedPath; the second request leaves grantRoot out
  // and shows "/etc".
  EXPECT_EQ(o.Detail->BlockedPath, "/w");

  Ask(2, method, R"({"threadId":"thr-main","turnId":"n1","itemId":"f1","blockedPath":"/etc"})");
  EXPECT_EQ(Next().Detail->BlockedPath, "/etc");
}

TEST_F(AsksTest, AnswersAreWrittenInTheProgramsWords) {
  const std::string method = "item/commandExecution/requestApproval";
  const std::string params = R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"x"})";
  const struct {
    const char* choice;
    const char* word;
  } words[] = {{"allow", "accept"}, {"deny", "decline"}, {"deny_stop", "cancel"}};
  int id = 0;
  for (const auto& w : words) {
    Ask(++id, method, params);
    // Drops the held observation, so that the Next() after the answer returns the resolved one.
    Next();
    run->Respond(base::Context(), "q" + std::to_string(id), Choose(w.choice));
    EXPECT_EQ(Written(), Json::parse(R"({"id":)" + std::to_string(id) +
                                     R"(,"result":{"decision":")" + w.word + R"("}})"));
    Observation o = Next();
    EXPECT_EQ(o.Kind, KindResolved);
    EXPECT_EQ(o.TurnID, "t1");
    EXPECT_EQ(o.RequestID, "q" + std::to_string(id));
    EXPECT_EQ(o.Resolution, ResolutionAnswered);
    EXPECT_FALSE(testing::Open(*run, o.RequestID));
  }

  Ask("e", "mcpServer/elicitation/request",
      R"({"threadId":"thr-main","turnId":"n1","serverName":"docs","message":"Go?",
          "_meta":{"codex_approval_kind":"mcp_tool_call"}})");
  Next();
  // The string id "e" is held as "qse", the extra s marking a string. A choice outside the known
  // three throws a Refusal before anything is written, and the request stays open for another try.
  std::exception_ptr e = base::Thrown([&] { run->Respond(base::Context(), "qse", Choose("yes")); });
  const Refusal* r = base::As<Refusal>(e);
  ASSERT_NE(r, nullptr) << base::TextOf(e);
  EXPECT_EQ(r->Op, "respond");
  EXPECT_EQ(r->Code, "invalid_choice");
  EXPECT_EQ(base::TextOf(e),
            "harness refused respond (invalid_choice): choose allow, deny or deny_stop");
  EXPECT_TRUE(testing::Open(*run, "qse"));
  // Nothing was written for the refused choice: the next line is the answer that follows.
  run->Respond(base::Context(), "qse", Choose("deny_stop", "not now"));
  EXPECT_EQ(Written(), Json::parse(R"({"id":"e","result":{"action":"cancel"}})"));
  EXPECT_EQ(Next().Kind, KindResolved);

  // An answered request is gone, so a second answer finds nothing open. Closing the run has the
  // same effect on q9, which was still open at that point.
  EXPECT_TRUE(base::Throws([&] { run->Respond(base::Context(), "qse", Choose("allow")); },
                           ErrNoOpenRequest));
  Ask(9, method, params);
  Next();
  run->Close();
  EXPECT_TRUE(base::Throws([&] { run->Respond(base::Context(), "q9", Choose("allow")); },
                           ErrNoOpenRequest));
}

TEST_F(AsksTest, AQuestionIsAnsweredWithTheChoiceOrTheText) {
  const std::string method = "item/tool/requestUserInput";
  const std::string params = R"({"threadId":"thr-main","turnId":"n1","itemId":"i2","questions":[
      {"id":"pick","question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
  Ask(1, method, params);
  Next();
  // With an empty choice the text becomes the answer, even though it is not among the options. The
  // reply is keyed by the question's id, "pick".
  run->Respond(base::Context(), "q1", Choose("", "T"));
  EXPECT_EQ(Written(), Json::parse(R"({"id":1,"result":{"answers":{"pick":{"answers":["T"]}}}})"));
  EXPECT_EQ(Next().Kind, KindResolved);

  Ask(2, method, params);
  Next();
  // A choice wins over a text given with it, so "ignored" does not reach the program.
  run->Respond(base::Context(), "q2", Choose("B", "ignored"));
  EXPECT_EQ(Written(), Json::parse(R"({"id":2,"result":{"answers":{"pick":{"answers":["B"]}}}})"));
  EXPECT_EQ(Next().Kind, KindResolved);
}

TEST_F(AsksTest, AnInterruptAnswersAQuestionWithAnError) {
  Ask(1, "item/tool/requestUserInput",
      R"({"threadId":"thr-main","turnId":"n1","questions":[{"id":"q","question":"?"}]})");
  Next();
  {
    std::lock_guard lock(run->mu);
    // Called with run->mu held, as the guard above ensures; the block ends before the test reads
    // the message and the observation. A question's reply carries answers and no word for
    // stopping, so the interrupt goes back as an error in place of a result.
    run->answerHeldLocked(base::Context(), "q1", true, "deny_stop", "", {}, false);
  }
  EXPECT_EQ(Written(), Json::parse(R"({"id":1,"error":{"code":-32600,
                                       "message":"the person interrupted this turn"}})"));
  Observation o = Next();
  EXPECT_EQ(o.Kind, KindResolved);
  EXPECT_EQ(o.TurnID, "t1");
  EXPECT_EQ(o.Resolution, ResolutionCancelled);
  EXPECT_EQ(o.ClosedReason, "interrupted");
}

TEST_F(AsksTest, RequestIDsTellNumbersFromStringsAndTheProgramSettlesThem) {
  const std::string method = "item/commandExecution/requestApproval";
  const std::string params = R"({"threadId":"thr-main","turnId":"n1","itemId":"i1","command":"x"})";
  // The number 12 and the string "12" are open together. Number ids become "q12" and string ids
  // "qs12"; without the s the two would share one key.
  Ask(12, method, params);
  Ask("12", method, params);
  Ask(13, method, params);
  EXPECT_EQ(Next().RequestID, "q12");
  EXPECT_EQ(Next().RequestID, "qs12");
  EXPECT_EQ(Next().RequestID, "q13");

  // An id that is not open leaves no observation, so the next one taken belongs to request 12.
  run->resolved(Json::parse(R"({"threadId":"thr-main","requestId":99})"));  // not open
  run->resolved(Json::parse(R"({"threadId":"thr-main","requestId":12})"));
  Observation o = Next();
  EXPECT_EQ(o.Kind, KindRequestClosed);
  EXPECT_EQ(o.RequestID, "q12");
  EXPECT_EQ(o.TurnID, "t1");
  EXPECT_EQ(o.Resolution, ResolutionExpired);
  EXPECT_EQ(o.ClosedReason, "server_resolved");
  EXPECT_FALSE(testing::Open(*run, "q12"));

  // The string id is still open, and is answered under its own id.
  run->Respond(base::Context(), "qs12", Choose("allow"));
  // This is the first message taken in the test, so settling 12 wrote nothing back. The id returns
  // as a string, just as it arrived.
  EXPECT_EQ(Written(), Json::parse(R"({"id":"12","result":{"decision":"accept"}})"));
  EXPECT_EQ(Next().RequestID, "qs12");

  // Settled while its turn is being stopped: the interrupt ended it.
  {
    std::lock_guard lock(run->mu);
    // An empty Interruption is enough: that stop is set on the turn changes how the same notice is
    // reported, from expired and "server_resolved" to cancelled and "interrupted".
    turn->stop = std::make_shared<Interruption>();
  }
  run->resolved(Json::parse(R"({"threadId":"thr-main","requestId":13})"));
  o = Next();
  EXPECT_EQ(o.RequestID, "q13");
  EXPECT_EQ(o.Resolution, ResolutionCancelled);
  EXPECT_EQ(o.ClosedReason, "interrupted");
}

TEST_F(AsksTest, ASubagentsRequestBelongsToTheTurnThatOwnsIt) {
  {
    std::lock_guard lock(run->mu);
    ChildThread child;
    // The child thread points at the main thread's turn as its owner. This link leads from a
    // request on thr-sub to t1, since its own turnId, sub-n1, is bound to nothing.
    child.owner = turn;
    child.agent.ID = "thr-sub";
    run->children["thr-sub"] = std::move(child);
  }
  Ask(1, "item/commandExecution/requestApproval",
      R"({"threadId":"thr-sub","turnId":"sub-n1","itemId":"i1","command":"pytest"})");
  Observation o = Next();
  EXPECT_EQ(o.Kind, KindHeld);
  // The held observation names no turn and identifies the asker by Subagent. The turn t1 appears
  // once the request is resolved.
  EXPECT_EQ(o.TurnID, "");
  EXPECT_EQ(o.Detail->Subagent, "thr-sub");
  EXPECT_EQ(o.Text, "Run: pytest");

  run->Respond(base::Context(), "q1", Choose("deny"));
  EXPECT_EQ(Written(), Json::parse(R"({"id":1,"result":{"decision":"decline"}})"));
  o = Next();
  EXPECT_EQ(o.Kind, KindResolved);
  EXPECT_EQ(o.TurnID, "t1");
}

TEST_F(AsksTest, TheAdapterAnswersFormsAndPermissionsItself) {
  Ask(1, "mcpServer/elicitation/request",
      R"({"threadId":"thr-main","turnId":"n1","serverName":"forms","message":"Your name?",
          "mode":"form","requestedSchema":{"type":"object","properties":{}}})");
  // Without the tool-call approval mark in _meta, an elicitation in form mode is declined at once
  // and not held.
  EXPECT_EQ(Written(), Json::parse(R"({"id":1,"result":{"action":"decline"}})"));
  Observation o = Next();
  EXPECT_EQ(o.Kind, KindRequestClosed);
  EXPECT_EQ(o.TurnID, "t1");
  EXPECT_EQ(o.RequestID, "q1");
  EXPECT_EQ(o.RequestKind, "form");
  EXPECT_EQ(o.Resolution, ResolutionCancelled);
  EXPECT_EQ(o.ClosedReason, "unsupported_form");
  // No held observation came before this one, so the closing has to carry the prompt itself: its
  // text, its kind and its tool.
  EXPECT_TRUE(o.ClosedPrompt);
  EXPECT_EQ(o.Text, "Your name?");
  EXPECT_TRUE(o.Choices.empty());
  ASSERT_TRUE(o.Detail.has_value());
  EXPECT_EQ(o.Detail->Tool, "forms");

  Ask(2, "item/permissions/requestApproval",
      R"({"threadId":"thr-main","turnId":"n1","itemId":"p1","permissions":{"network":true}})");
  // The refusal is written as a normal result that grants an empty set of permissions, not as an
  // error. The host learns of it through a warning that belongs to no turn.
  EXPECT_EQ(Written(), Json::parse(R"({"id":2,"result":{"permissions":{},"scope":"turn"}})"));
  o = Next();
  EXPECT_EQ(o.Kind, KindWarning);
  EXPECT_EQ(o.TurnID, "");
  EXPECT_EQ(o.Text,
            "codex requested additional permissions; quav does not grant them, so the request "
            "was declined.");

  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->asks.empty());
}

TEST_F(AsksTest, RequestsItCannotTakeAreRefused) {
  const struct {
    const char* method;
    const char* params;
    const char* text;
  } cases[] = {
      {"item/tool/call", R"({"threadId":"thr-main"})", "quav does not handle item/tool/call"},
      {"item/tool/requestUserInput",
       R"({"threadId":"thr-main","questions":[{"id":"a","question":"A?"},
                                              {"id":"b","question":"B?"}]})",
       "quav answers one question at a time; this question group was declined"},
      {"item/tool/requestUserInput", R"({"threadId":"thr-main","questions":[]})",
       "quav answers one question at a time; this question group was declined"},
      {"item/commandExecution/requestApproval", "[1]", "codex sent an invalid request"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ask(++id, c.method, c.params);
    // The expected error is the same for each case except for its id and message, which are filled
    // in here. The message sent to the program is also the text of the warning.
    Json want = Json::parse(R"({"error":{"code":-32601}})");
    want["id"] = id;
    want["error"]["message"] = c.text;
    EXPECT_EQ(Written(), want);
    Observation o = Next();
    EXPECT_EQ(o.Kind, KindWarning);
    EXPECT_EQ(o.TurnID, "");
    EXPECT_EQ(o.Text, c.text);
  }
  {
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(run->asks.empty());
  }

  // A refusal that surely did not reach the program fails the run instead of warning.
  peer->FailNext(Peer::Failure::kNotDelivered);
  Ask(9, "item/tool/call", "{}");
  Observation o = Next();
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error,
            "codex: could not decline an unsupported request: launcher: frame was not delivered");
}

TEST_F(AsksTest, AnAnswerNotDeliveredLeavesTheRequestOpen) {
  Ask(1, "item/commandExecution/requestApproval",
      R"({"threadId":"thr-main","turnId":"n1","command":"x"})");
  Next();
  // The failure is set for one write only, so the second Respond needs no reset. Since the frame
  // surely did not arrive, the request can be kept open and answered again under the same id.
  peer->FailNext(Peer::Failure::kNotDelivered);
  std::exception_ptr e =
      base::Thrown([&] { run->Respond(base::Context(), "q1", Choose("allow")); });
  EXPECT_TRUE(base::Is(e, ErrAnswerNotDelivered));
  EXPECT_FALSE(base::Is(e, ErrAnswerUncertain));
  EXPECT_TRUE(testing::Open(*run, "q1"));
  run->Respond(base::Context(), "q1", Choose("allow"));
  EXPECT_EQ(Written(), Json::parse(R"({"id":1,"result":{"decision":"accept"}})"));
  EXPECT_EQ(Next().Kind, KindResolved);
}

TEST_F(AsksTest, AnUncertainAnswerClosesEveryOpenRequest) {
  {
    std::lock_guard lock(run->mu);
    // Placed straight into asks, so it has no held observation, and its turn is left empty. That
    // is why only two observations are drained below and why am1 closes with an empty TurnID.
    Pending group;
    group.method = std::string(kAsyncMethod);
    group.thread = std::string(testing::kThread);
    run->asks["am1"] = std::move(group);
  }
  const std::string method = "item/commandExecution/requestApproval";
  Ask(1, method, R"({"threadId":"thr-main","turnId":"n1","command":"x"})");
  Ask(2, method, R"({"threadId":"thr-main","turnId":"n1","command":"y"})");
  testing::Next(obs, 2);
  // Unlike a frame that was not delivered, one cut short may have been partly received, so q1
  // cannot simply be answered again. The whole run fails and its open requests are closed with it.
  peer->FailNext(Peer::Failure::kUncertain);
  std::exception_ptr e =
      base::Thrown([&] { run->Respond(base::Context(), "q1", Choose("allow")); });
  EXPECT_TRUE(base::Is(e, ErrAnswerUncertain));
  EXPECT_EQ(base::TextOf(e),
            "adapter: answer frame delivery is uncertain: launcher: frame was cut short");

  // The failure of the run comes first, then one closing for each of the three open requests, q1
  // included although an answer to it was attempted.
  EXPECT_EQ(Next().Kind, KindRuntimeFailed);
  std::vector<std::string> closed;
  for (const Observation& o : testing::Next(obs, 3)) {
    EXPECT_EQ(o.Kind, KindRequestClosed);
    EXPECT_EQ(o.Resolution, ResolutionCancelled);
    EXPECT_EQ(o.ClosedReason, "delivery_uncertain");
    EXPECT_EQ(o.TurnID, o.RequestID == "am1" ? "" : "t1");
    closed.push_back(o.RequestID);
  }
  // Sorted because the test does not depend on the order in which the requests are closed.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"am1", "q1", "q2"}));

  for (const char* id : {"q2", "am1"}) {
    EXPECT_TRUE(base::Throws([&] { run->Respond(base::Context(), id, Choose("allow")); },
                             ErrNoOpenRequest));
  }
  // No later request is held or answered.
  Ask(3, method, R"({"threadId":"thr-main","turnId":"n1","command":"z"})");
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->asks.empty());
}

TEST(AsksReadTest, TheReadTaskHandsRequestsOver) {
  auto peer = std::make_shared<Peer>();
  // Built without the fixture, so no turn is bound here, and the request goes in through peer->Ask
  // instead of a direct call to the run's handler.
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  peer->Ask(7, "item/commandExecution/requestApproval",
            Json::parse(R"({"threadId":"thr-main","turnId":"n5","command":"ls"})"));
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindHeld);
  EXPECT_EQ(o.RequestID, "q7");
  EXPECT_EQ(o.TurnID, "");  // the program's turn n5 is not bound to a turn of the host
  run->Respond(base::Context(), "q7", Choose("allow"));
  // Taken from the peer directly, not through Written(), so the "jsonrpc" member is still there
  // and is part of the comparison.
  EXPECT_EQ(peer->TakeMessage(),
            Json::parse(R"({"id":7,"jsonrpc":"2.0","result":{"decision":"accept"}})"));
  EXPECT_EQ(testing::Next(obs).Kind, KindResolved);
}

}  // namespace
}  // namespace quav::session::harness::codex
