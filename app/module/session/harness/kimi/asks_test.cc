// Kimi's permission asks and forms held for the person, answered by the run itself, and the
// person's answers written back.
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using ::testing::ElementsAre;
using testing::Kinds;
using testing::kSession;
using testing::Next;
using testing::Rig;

Json Option(const std::string& id, const std::string& name, const std::string& kind) {
  return Json{{"optionId", id}, {"name", name}, {"kind", kind}};
}

// A session/request_permission of a tool call, with the options given.
Json Permission(Json options, const std::string& callID = "call-1",
                const std::string& text = "Requesting approval to run it",
                std::string_view session = kSession) {
  // The title is what the run falls back on when callID matches no call it has seen. The text sits
  // inside a list of content blocks, as a tool call carries it.
  return Json{
      {"sessionId", session},
      {"options", std::move(options)},
      {"toolCall",
       {{"toolCallId", callID},
        {"title", "Bash"},
        {"content",
         Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}})}}}};
}

// Fills in the choice alone, leaving Answers empty and Clarify at its default.
Answer Choose(const std::string& choice) {
  Answer a;
  a.Choice = choice;
  return a;
}

// A run at its prompt whose turn t1 runs a Bash call "call-1" that Kimi asks about.
struct AskRig : Rig {
  // The tool call is reported first so that the run knows "call-1" and its arguments when the ask
  // arrives. Its observation is taken off here, or Held would receive it in place of the held
  // request.
  AskRig() {
    Ready();
    Prompt("do it");
    peer->Update(Json{{"sessionUpdate", "tool_call"},
                      {"toolCallId", "call-1"},
                      {"title", "Bash"},
                      {"status", "pending"},
                      {"rawInput", {{"command", "make test"}}}});
    EXPECT_EQ(Next(obs).Kind, KindTool);
  }
  // Sends a request as the peer and waits for the observation that it is held. Tests of requests
  // the run answers itself use peer->Ask directly instead.
  Observation Held(const Json& id, const Json& params,
                   std::string_view method = "session/request_permission") {
    peer->Ask(id, method, params);
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindHeld);
    return o;
  }
};

// Follows one request through its whole life: held, answered wrongly, answered properly, then
// closed to a second answer. A further request offers only a rejection.
TEST(AsksTest, ThePermissionFormOffersAllowOnceAndRejectOnceOnly) {
  AskRig rig;
  // The allow_always option comes first on purpose: the reply must still name "once", and neither
  // of the lasting options may appear among the choices.
  Observation held = rig.Held(
      7, Permission(Json::array(
             {Option("always", "Always", "allow_always"), Option("once", "Allow", "allow_once"),
              Option("no", "Reject", "reject_once"), Option("never", "Never", "reject_always")})));
  EXPECT_EQ(held.TurnID, "t1");
  EXPECT_EQ(held.RequestID, "n:7");
  EXPECT_EQ(held.RequestKind, "permission");
  EXPECT_THAT(held.Choices, ElementsAre("allow", "deny"));
  // The text and the command come from the recorded arguments of "call-1", not from the text of
  // the request.
  EXPECT_EQ(held.Text, "Bash: make test");
  ASSERT_TRUE(held.Detail);
  EXPECT_EQ(held.Detail->Command, "make test");
  EXPECT_EQ(held.Detail->Dir, "/tmp");

  // A choice that was not offered throws without closing the request, as the accepted answer that
  // follows shows.
  EXPECT_EQ(
      base::FailureText([&] { rig.run->Respond(base::Context(), "n:7", Choose("deny_stop")); }),
      "kimi: \"deny_stop\" is not a choice of this request");
  rig.run->Respond(base::Context(), "n:7", Choose("allow"));
  Json answer = rig.peer->TakeMessage();
  // The reply must carry the number 7 itself, not the key "n:7" used between host and run.
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"],
            Json::parse(R"({"outcome":{"optionId":"once","outcome":"selected"}})"));
  Observation resolved = Next(rig.obs);
  EXPECT_EQ(resolved.Kind, KindResolved);
  EXPECT_EQ(resolved.RequestID, "n:7");
  EXPECT_EQ(resolved.TurnID, "t1");
  try {
    rig.run->Respond(base::Context(), "n:7", Choose("allow"));
    ADD_FAILURE() << "a second answer was taken";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNoOpenRequest));
  }

  // Only a rejection: deny alone, and allow is no choice.
  held = rig.Held("r", Permission(Json::array({Option("no", "Reject", "reject_once")}), "other"));
  // A string id gives a key with the other prefix.
  EXPECT_EQ(held.RequestID, "s:r");
  EXPECT_THAT(held.Choices, ElementsAre("deny"));
  EXPECT_EQ(held.Text, "Bash: run it");  // an unknown call: the request's title and text
  EXPECT_EQ(base::FailureText([&] { rig.run->Respond(base::Context(), "s:r", Choose("allow")); }),
            "kimi: \"allow\" is not a choice of this request");
  // "allow" is no choice here and has just been refused, yet with Clarify set the answer goes
  // through, because it is turned into "deny" before the choices are looked up.
  Answer clarify = Choose("allow");
  clarify.Clarify = true;
  rig.run->Respond(base::Context(), "s:r", clarify);
  EXPECT_EQ(rig.peer->TakeMessage()["result"]["outcome"]["optionId"], "no");
}

// Covers both shapes of a plan request: several named variants, shown by name, and a single
// approval, shown as "allow".
TEST(AsksTest, ThePlanForm) {
  AskRig rig;
  Observation held = rig.Held(
      1, Permission(Json::array({Option("plan_opt_a", "A", "allow_once"),
                                 Option("plan_opt_b", "B", "allow_once"),
                                 Option("plan_revise", "Revise", "reject_once")}),
                    "plan-call",
                    "Plan saved to: /p/plan.md\n# Steps\n1. go\nRequesting approval to exit"));
  EXPECT_EQ(held.RequestKind, "plan");
  EXPECT_EQ(held.Text, "Kimi's plan");
  EXPECT_THAT(held.Choices, ElementsAre("A", "B", "deny"));
  ASSERT_TRUE(held.Detail);
  // The line naming the file and the closing request for approval are cut from the text; only the
  // plan between them is shown.
  EXPECT_EQ(held.Detail->Plan, "# Steps\n1. go");
  EXPECT_EQ(held.Detail->PlanFile, "/p/plan.md");
  rig.run->Respond(base::Context(), "n:1", Choose("A"));
  EXPECT_EQ(rig.peer->TakeMessage()["result"]["outcome"]["optionId"], "plan_opt_a");
  EXPECT_EQ(Next(rig.obs).Kind, KindResolved);

  held = rig.Held(2, Permission(Json::array({Option("plan_approve", "Approve", "allow_once"),
                                             Option("plan_revise", "Revise", "reject_once")})));
  // With no plan_opt_ option the choice rests on plan_approve, and "deny" sends plan_revise.
  EXPECT_THAT(held.Choices, ElementsAre("allow", "deny"));
  rig.run->Respond(base::Context(), "n:2", Choose("deny"));
  EXPECT_EQ(rig.peer->TakeMessage()["result"]["outcome"]["optionId"], "plan_revise");
}

TEST(AsksTest, TheQuestionForm) {
  AskRig rig;
  Observation held = rig.Held(3, Permission(Json::array({Option("q0_opt_0", "Yes", "allow_once"),
                                                         Option("q0_opt_1", "No", "allow_once"),
                                                         Option("q0_skip", "Skip", "reject_once")}),
                                            "ask-call", "Go on?"));
  EXPECT_EQ(held.RequestKind, "question");
  EXPECT_EQ(held.Text, "Go on?");
  // The skip option is left out of the choices and of the question's own options, hence the two
  // below.
  EXPECT_THAT(held.Choices, ElementsAre("Yes", "No"));
  ASSERT_EQ(held.Questions.size(), 1u);
  EXPECT_EQ(held.Questions[0].Options.size(), 2u);
  Answer a;
  // Choice stays empty: the answer is given under the question's text and has to be matched to the
  // option named "Yes".
  a.Answers["Go on?"] = QuestionAnswer{{"Yes"}, std::nullopt};
  rig.run->Respond(base::Context(), "n:3", a);
  EXPECT_EQ(rig.peer->TakeMessage()["result"]["outcome"]["optionId"], "q0_opt_0");
  EXPECT_EQ(Next(rig.obs).Kind, KindResolved);

  // No skip option is offered this time, yet asking to clarify still replies with q0_skip.
  rig.Held(4, Permission(Json::array({Option("q0_opt_0", "Yes", "allow_once"),
                                      Option("q0_opt_1", "No", "allow_once")})));
  Answer clarify;
  clarify.Clarify = true;
  rig.run->Respond(base::Context(), "n:4", clarify);
  EXPECT_EQ(rig.peer->TakeMessage()["result"]["outcome"]["optionId"], "q0_skip");
}

// No prompt is sent, so no turn runs and no call is known. The tool's name can then come only from
// the title of the request, which the test sets as needed.
TEST(AsksTest, RequestsTheRunAnswersItself) {
  RunSpec spec;
  spec.Assist = Assist{};
  spec.Assist->Tools.Name = "quav";
  spec.Assist->Tools.Command = {"/bin/quav-tools"};
  spec.Assist->Allow = {"search"};
  Rig rig;
  rig.Ready(spec);
  const Json cancelled = Json::parse(R"({"outcome":{"outcome":"cancelled"}})");

  // The host's own tool that the assistance allows.
  Json own = Permission(Json::array({Option("approve_once", "Approve", "allow_once"),
                                     Option("reject_once", "Reject", "reject_once")}));
  // The title joins the server's name "quav" and the allowed tool "search" in the form the run
  // compares with.
  own["toolCall"]["title"] = "mcp__quav__search";
  rig.peer->Ask(1, "session/request_permission", own);
  EXPECT_EQ(rig.peer->TakeMessage()["result"],
            Json::parse(R"({"outcome":{"optionId":"approve_once","outcome":"selected"}})"));
  // Without an approve_once option it is held.
  own["options"] =
      Json::array({Option("ok", "Allow", "allow_once"), Option("no", "No", "reject_once")});
  rig.peer->Ask(2, "session/request_permission", own);
  // The tool is the same allowed one; only the option id differs, and that is enough to leave the
  // decision to the person.
  EXPECT_EQ(Next(rig.obs).Kind, KindHeld);

  // Another session's request, and one that cannot be refused, are cancelled.
  rig.peer->Ask(3, "session/request_permission",
                Permission(Json::array({Option("no", "No", "reject_once")}), "c", "t", "other"));
  EXPECT_EQ(rig.peer->TakeMessage()["result"], cancelled);
  // The session is the right one, but the single option allows, so there would be no way to
  // refuse.
  rig.peer->Ask(4, "session/request_permission",
                Permission(Json::array({Option("yes", "Yes", "allow_once")})));
  EXPECT_EQ(rig.peer->TakeMessage()["result"], cancelled);
  // Forms have a reply of their own: an action of "cancel" where a permission gets a cancelled
  // outcome.
  rig.peer->Ask(5, "elicitation/create", Json{{"sessionId", "other"}, {"message", "m"}});
  EXPECT_EQ(rig.peer->TakeMessage()["result"], (Json{{"action", "cancel"}}));

  // A method the run does not handle.
  rig.peer->Ask(6, "fs/read_text_file", Json{{"path", "/etc/passwd"}});
  Json refused = rig.peer->TakeMessage();
  // This is the JSON-RPC code for a method that was not found.
  EXPECT_EQ(refused["error"]["code"], -32601);
  EXPECT_EQ(refused["error"]["message"], "quav does not handle fs/read_text_file");
  Observation warning = Next(rig.obs);
  EXPECT_EQ(warning.Kind, KindWarning);
  EXPECT_EQ(warning.Text,
            "kimi asked for fs/read_text_file, which quav does not handle; it was refused.");
  // Checks that the requests answered by the run itself left no observation behind, apart from the
  // held one and the warning already read.
  rig.ExpectNothingMore();
}

// Builds one field of a form. A single pick is a string with its choices under oneOf; a multiple
// pick is an array whose items list them under anyOf.
Json Field(const std::string& title, std::vector<std::string> labels, bool multi = false) {
  Json choices = Json::array();
  for (const std::string& l : labels) choices.push_back(Json{{"const", l}, {"title", l}});
  if (multi) return Json{{"type", "array"}, {"title", title}, {"items", {{"anyOf", choices}}}};
  return Json{{"type", "string"}, {"title", title}, {"oneOf", choices}};
}

// Refers to "call-1", the Bash call AskRig reports. Its arguments hold only a command, so the
// questions have to come from the form.
Json Elicit(const Json& properties, const std::string& message = "Choose") {
  return Json{{"sessionId", kSession},
              {"toolCallId", "call-1"},
              {"message", message},
              {"requestedSchema", {{"type", "object"}, {"properties", properties}}}};
}

// Takes three forms in turn: one question answered by a plain choice, two questions first answered
// badly and then declined, and one the run declines without holding it.
TEST(AsksTest, FormsHeldAnsweredAndDeclined) {
  AskRig rig;
  Observation held =
      rig.Held(10, Elicit({{"q1", Field("Colour", {"red", "blue"})}}), "elicitation/create");
  EXPECT_EQ(held.RequestKind, "question");
  EXPECT_EQ(held.Text, "Choose");
  EXPECT_THAT(held.Choices, ElementsAre("red", "blue"));
  rig.run->Respond(base::Context(), "n:10", Choose("blue"));
  // The reply is keyed by the field "q1" of the schema, not by the text of the question.
  EXPECT_EQ(rig.peer->TakeMessage()["result"],
            Json::parse(R"({"action":"accept","content":{"q1":"blue"}})"));
  EXPECT_EQ(Next(rig.obs).Kind, KindResolved);

  held = rig.Held(11,
                  Elicit({{"q1", Field("A", {"x", "y"}, true)}, {"q2", Field("B", {"z", "w"})}},
                         "First?\nSecond?"),
                  "elicitation/create");
  EXPECT_EQ(held.Text, "Answer these questions");
  // Two questions cannot share one flat list, so there are no choices and the answers have to come
  // question by question.
  EXPECT_TRUE(held.Choices.empty());
  Answer wrong;
  // Only one of the two questions is answered. The error leaves the form open, which is why the
  // next answer can use the same id.
  wrong.Answers["First?"] = QuestionAnswer{{"x"}, std::nullopt};
  EXPECT_THAT(base::FailureText([&] { rig.run->Respond(base::Context(), "n:11", wrong); }),
              ::testing::StartsWith("kimi: "));
  Answer clarify;
  clarify.Clarify = true;
  rig.run->Respond(base::Context(), "n:11", clarify);
  EXPECT_EQ(rig.peer->TakeMessage()["result"], (Json{{"action", "decline"}}));
  EXPECT_EQ(Next(rig.obs).Kind, KindResolved);

  // Sent with peer->Ask because this form is not held: the decline is written first, then the
  // closing is observed.
  rig.peer->Ask(12, "elicitation/create",
                Elicit({{"q1", Field("A", {"x", "y"})}, {"x", Field("B", {"z", "w"})}}));
  EXPECT_EQ(rig.peer->TakeMessage()["result"], (Json{{"action", "decline"}}));
  Observation closed = Next(rig.obs);
  EXPECT_EQ(closed.Kind, KindRequestClosed);
  EXPECT_EQ(closed.RequestKind, "form");
  EXPECT_EQ(closed.ClosedReason, "unsupported_form");
  EXPECT_TRUE(closed.ClosedPrompt);
  EXPECT_EQ(closed.Resolution, ResolutionCancelled);
  EXPECT_EQ(closed.TurnID, "t1");
}

// The two ways a delivery can fail lead to opposite results. If the answer surely did not arrive,
// the request stays open; if it may have arrived, it is closed, since a second answer could
// contradict the first.
TEST(AsksTest, AnAnswerThatWasNotDeliveredStaysOpenAndOneThatMayHaveBeenIsClosed) {
  AskRig rig;
  rig.Held(1, Permission(Json::array(
                  {Option("ok", "Allow", "allow_once"), Option("no", "No", "reject_once")})));
  rig.peer->FailNext(fixture::PeerChannel::Failure::kNotDelivered);
  EXPECT_THROW(rig.run->Respond(base::Context(), "n:1", Choose("allow")), base::Error);
  // The failed delivery leaves no trace in the observations, and the same id is accepted again
  // below.
  rig.ExpectNothingMore();
  rig.peer->FailNext(fixture::PeerChannel::Failure::kUncertain);
  EXPECT_THROW(rig.run->Respond(base::Context(), "n:1", Choose("allow")), base::Error);
  std::vector<Observation> os = rig.SoFar();
  // Guards back(), which must not be called on an empty vector. Only the last observation is
  // checked, so others may come before the closing.
  ASSERT_FALSE(os.empty());
  EXPECT_EQ(os.back().Kind, KindRequestClosed);
  EXPECT_EQ(os.back().ClosedReason, "delivery_uncertain");
  EXPECT_EQ(os.back().TurnID, "t1");
  // The uncertain delivery also threw, so the error alone does not tell the two cases apart; a
  // further try does, because the request is now gone.
  try {
    rig.run->Respond(base::Context(), "n:1", Choose("allow"));
    ADD_FAILURE() << "the closed request was answered";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNoOpenRequest));
  }
}

}  // namespace
}  // namespace quav::session::harness::kimi
