// Reading Kimi's permission asks and forms, and what a held request shows.
#include "app/module/session/harness/kimi/requests.h"

#include <string>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each description is its label and "!", so that a test can tell which of the two it was given.
Json Choices(std::vector<std::string> labels) {
  Json out = Json::array();
  for (const std::string& l : labels) out.push_back(Json{{"const", l}, {"description", l + "!"}});
  return out;
}
Json Single(const std::string& title, std::vector<std::string> labels) {
  return Json{{"type", "string"}, {"title", title}, {"oneOf", Choices(std::move(labels))}};
}
Json Multi(const std::string& title, std::vector<std::string> labels) {
  return Json{
      {"type", "array"}, {"title", title}, {"items", {{"anyOf", Choices(std::move(labels))}}}};
}
// The form passes through readForm, so the tests of questionsOf also cover what the reader makes
// of a schema. With no message the titles become the questions' texts.
FormRequest Form(const Json& properties, const std::string& message = "") {
  return readForm(Json{
      {"sessionId", "s"}, {"message", message}, {"requestedSchema", {{"properties", properties}}}});
}

// None gives an empty list, so a check on the texts fails instead of reading through an empty
// optional.
std::vector<std::string> Texts(const std::optional<FormQuestions>& qs) {
  std::vector<std::string> out;
  if (qs) {
    for (const Question& q : qs->questions) out.push_back(q.Question);
  }
  return out;
}

TEST(QuestionsOf, TakesOneToFourChoiceQuestionsInTheOrderOfTheirNumbers) {
  // As text "q10" sorts before "q2", so the order expected below shows that names are compared by
  // number.
  Json props = {{"q10", Single("Ten", {"a", "b"})}, {"q2", Multi("Two", {"x", "y", "z"})}};
  std::optional<FormQuestions> qs = questionsOf(nullptr, Form(props));
  ASSERT_TRUE(qs);
  EXPECT_THAT(qs->keys, ElementsAre("q2", "q10"));
  EXPECT_THAT(Texts(qs), ElementsAre("Two", "Ten"));
  EXPECT_TRUE(qs->questions[0].MultiSelect);
  EXPECT_EQ(qs->questions[0].Header, "Two");
  EXPECT_EQ(qs->questions[1].Options[1].Description, "b!");

  // The message's lines are the texts when there is one per question, untrimmed.
  EXPECT_THAT(Texts(questionsOf(nullptr, Form(props, " First?\nSecond?"))),
              ElementsAre(" First?", "Second?"));
  // One line cannot be shared out between two questions, so both keep their titles.
  EXPECT_THAT(Texts(questionsOf(nullptr, Form(props, "One line"))), ElementsAre("Two", "Ten"));

  // Kimi's own questions replace the built ones when their choices agree.
  Json args = {{"questions",
                {{{"question", "Which?"},
                  {"header", "H"},
                  {"multi_select", true},
                  {"options",
                   {{{"label", "x"}, {"description", "dx"}}, {{"label", "y"}}, {{"label", "z"}}}}},
                 {{"question", "Other"}, {"options", {{{"label", "b"}}, {{"label", "a"}}}}}}}};
  // For q2 the labels x, y, z agree and Kimi's question is taken whole. For q10 Kimi has b, a
  // where the form has a, b, so that question takes the message's second line.
  qs = questionsOf(args, Form(props, "l1\nl2"));
  EXPECT_THAT(Texts(qs), ElementsAre("Which?", "l2"));
  EXPECT_EQ(qs->questions[0].Header, "H");
  EXPECT_EQ(qs->questions[0].Options[0].Description, "dx");
}

TEST(QuestionsOf, FormsThatCannotBeShownGiveNone) {
  // Well formed by itself, so a case that uses it is refused for the reason it names and not for
  // this question.
  const Json two = Single("T", {"a", "b"});
  // Five questions are refused by their count: readForm keeps all five and does not set tooMany.
  const struct {
    const char* what;
    Json props;
    std::string message;
  } cases[] = {
      {"a name that is not q and a number", {{"q1", two}, {"x", two}}, ""},
      {"q alone", {{"q", two}}, ""},
      {"no properties", Json::object(), ""},
      {"five questions",
       {{"q1", Single("1", {"a", "b"})},
        {"q2", Single("2", {"a", "b"})},
        {"q3", Single("3", {"a", "b"})},
        {"q4", Single("4", {"a", "b"})},
        {"q5", Single("5", {"a", "b"})}},
       ""},
      {"one option", {{"q1", Single("T", {"a"})}}, ""},
      {"the same text twice", {{"q1", two}, {"q2", two}}, ""},
      {"a blank text", {{"q1", Single(" ", {"a", "b"})}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(questionsOf(nullptr, Form(c.props, c.message))) << c.what;
  }
  EXPECT_FALSE(questionsOf(nullptr, readForm(Json("not an object"))));
}

TEST(FormAnswer, GivesTheContentByPropertyName) {
  std::optional<FormQuestions> qs =
      questionsOf(nullptr, Form({{"q1", Single("Pick", {"a", "b"})}}));
  ASSERT_TRUE(qs);
  Answer plain;
  plain.Choice = "b";
  EXPECT_EQ(formAnswer(qs->questions, qs->keys, plain), (Json{{"q1", "b"}}));

  Answer clarify;
  clarify.Clarify = true;
  // A valid choice is set too, to show that Clarify goes first.
  clarify.Choice = "a";
  EXPECT_FALSE(formAnswer(qs->questions, qs->keys, clarify));

  std::optional<FormQuestions> multi = questionsOf(
      nullptr, Form({{"q1", Multi("Many", {"a", "b"})}, {"q2", Single("One", {"c", "d"})}}));
  ASSERT_TRUE(multi);
  Answer both;
  // Answers are keyed by the question's text, here the title, while the content comes out under q1
  // and q2.
  both.Answers["Many"] = QuestionAnswer{{"b"}, std::nullopt};
  both.Answers["One"] = QuestionAnswer{{"d"}, std::nullopt};
  // The multiple choice stays a list even with one label chosen; the single choice is a bare text.
  EXPECT_EQ(formAnswer(multi->questions, multi->keys, both),
            (Json{{"q1", Json::array({"b"})}, {"q2", "d"}}));

  Answer missing;
  // "One" has no answer, so validation must throw before any content is built.
  missing.Answers["Many"] = QuestionAnswer{{"a"}, std::nullopt};
  try {
    formAnswer(multi->questions, multi->keys, missing);
    ADD_FAILURE() << "an answer without every question was taken";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("kimi: "));
  }
}

TEST(PlanOf, SplitsThePlanFileFromThePlan) {
  // The space after the path and the blank line before the plan are both trimmed, and the last
  // line is cut off as the approval's own words.
  EXPECT_EQ(planOf("Plan saved to: /p/plan.md \n\n# Plan\nstep\nRequesting approval to exit"),
            (std::pair<std::string, std::string>{"# Plan\nstep", "/p/plan.md"}));
  EXPECT_EQ(planOf("  just a plan  "), (std::pair<std::string, std::string>{"just a plan", ""}));
}

TEST(AskText, NamesTheCallAndWhatItDoes) {
  EXPECT_EQ(askText("Bash", Json{{"command", "ls -la\nmore"}}, ""), "Bash: ls -la");
  // Members come out sorted by name whatever order they were written in. Texts stand without
  // quotes, other values as compact JSON.
  EXPECT_EQ(
      askText("mcp__srv__find", Json{{"q", "x"}, {"n", 2}, {"deep", true}, {"l", {1, "a"}}}, ""),
      R"(mcp__srv__find: deep=true l=[1,"a"] n=2 q=x)");
  EXPECT_EQ(askText("Fetch", nullptr, "Requesting approval to open a page\nmore"),
            "Fetch: open a page");
  // What the text says is the name again, so it is not shown twice.
  EXPECT_EQ(askText("Fetch", nullptr, "Requesting approval to Fetch"), "Fetch");
  EXPECT_EQ(askText("", nullptr, ""), "a tool");
  std::string cut = askText("mcp__s__t", Json{{"k", std::string(3000, 'v')}}, "");
  // "k=" and 1998 of the letters make the 2000 bytes; the ellipsis is counted apart.
  EXPECT_EQ(cut.size(), std::string("mcp__s__t: ").size() + 2000 + std::string("…").size());
}

TEST(Detail, TheCommandPathsAndDiffOfTheCall) {
  RequestDetail d = detail("Bash", Json{{"command", "make"}, {"description", "build"}}, "/w", "");
  EXPECT_EQ(d.Command, "make");
  EXPECT_EQ(d.Dir, "/w");
  EXPECT_EQ(d.Reason, "build");
  // With no arguments the command is read from the text, and the spaces on both sides of it go.
  d = detail("Bash", nullptr, "/w", "Requesting approval to Running:  rm x ");
  EXPECT_EQ(d.Command, "rm x");
  d = detail("Edit", Json{{"path", "a.go"}, {"old_string", "x\ny"}, {"new_string", "z"}}, "/w", "");
  EXPECT_THAT(d.Paths, ElementsAre("a.go"));
  EXPECT_EQ(d.Diff, "-x\n-y\n+z\n");
  // A long diff is cut without a character cut in two.
  d = detail("Write", Json{{"content", std::string(1999, 'a') + "é"}}, "/w", "");
  // The é takes 2 bytes, so the content is 2001 long. A cut at 2000 would leave half of it, so the
  // whole character goes and 1999 bytes remain.
  EXPECT_EQ(d.Diff, std::string(1999, 'a'));
}

TEST(ReadPermission, ReadsTheOptionsAndTheCall) {
  PermissionRequest r = readPermission(Json::parse(R"({"SessionId":"s","options":[
      {"optionId":"a1","name":"Allow","kind":"allow_once"}],
      "toolCall":{"toolCallId":"c","title":"T","content":[
        {"type":"content","content":{"type":"text","text":"one"}},
        {"type":"content","content":{"type":"text","text":"two"}}]}})"));
  // The JSON spells it "SessionId", so this also shows that case does not matter.
  EXPECT_EQ(r.sessionID, "s");
  ASSERT_EQ(r.options.size(), 1u);
  EXPECT_EQ(r.options[0].kind, "allow_once");
  EXPECT_EQ(r.toolCallID, "c");
  EXPECT_EQ(r.text, "one\ntwo");
  EXPECT_EQ(readPermission(Json(3)).options.size(), 0u);
}

// Names match in any case; a member of another kind reads as empty, and so does an entry of a
// list that is not an object.
TEST(ReadPermission, NamesInAnyCaseAndMembersOfAnotherKind) {
  PermissionRequest r = readPermission(Json::parse(R"({"OPTIONS":[
      {"OptionId":"a","NAME":"Allow","kind":7},"junk",null],
      "TOOLCALL":{"ToolCallId":"c","title":5,"content":null}})"));
  // "junk" and null hold their places as empty options.
  ASSERT_EQ(r.options.size(), 3u);
  EXPECT_EQ(r.options[0].id, "a");
  EXPECT_EQ(r.options[0].name, "Allow");
  EXPECT_EQ(r.options[0].kind, "");
  EXPECT_EQ(r.options[1].id, "");
  EXPECT_EQ(r.options[2].name, "");
  EXPECT_EQ(r.toolCallID, "c");
  EXPECT_EQ(r.title, "");
  // A null content is handed on like any other, so the expectation is whatever ContentsText makes
  // of "null" and not an assumed empty text.
  EXPECT_EQ(r.text, acp::ContentsText("null"));
  // Here the containers are of the wrong kind: a text for the call, and a single option where a
  // list belongs.
  r = readPermission(Json::parse(R"({"toolCall":"c","options":{"optionId":"a"}})"));
  EXPECT_TRUE(r.options.empty());
  EXPECT_EQ(r.toolCallID, "");
}

TEST(ReadForm, NamesInAnyCaseAndMembersOfAnotherKind) {
  FormRequest f = readForm(Json::parse(R"({"SessionID":"s","ToolCallId":"c","MESSAGE":"m",
      "requestedSchema":{"Properties":{
        "q1":{"TYPE":"array","Title":"T","items":{"AnyOf":[{"Const":"x"},3]}},
        "q2":"junk",
        "q3":{"oneOf":"x","items":[1],"description":false}}}})"));
  EXPECT_EQ(f.sessionID, "s");
  EXPECT_EQ(f.toolCallID, "c");
  EXPECT_EQ(f.message, "m");
  // q2 is a text and not an object, yet it is kept as an empty field under its name.
  ASSERT_EQ(f.properties.size(), 3u);
  const FormField& q1 = f.properties[0].second;
  EXPECT_EQ(q1.type, "array");
  EXPECT_EQ(q1.title, "T");
  ASSERT_EQ(q1.anyOf.size(), 2u);
  EXPECT_EQ(q1.anyOf[0].value, "x");
  EXPECT_EQ(q1.anyOf[1].value, "");
  EXPECT_EQ(f.properties[1].first, "q2");
  EXPECT_EQ(f.properties[1].second.type, "");
  const FormField& q3 = f.properties[2].second;
  EXPECT_TRUE(q3.oneOf.empty());
  EXPECT_TRUE(q3.anyOf.empty());
  EXPECT_EQ(q3.description, "");
  EXPECT_TRUE(
      readForm(Json::parse(R"({"requestedSchema":{"properties":[1]}})")).properties.empty());
  EXPECT_TRUE(readForm(Json::parse(R"({"requestedSchema":"s"})")).properties.empty());
}

TEST(CutUTF8, KeepsWholeCharactersOnly) {
  EXPECT_EQ(cutUTF8("abc", 5), "abc");
  EXPECT_EQ(cutUTF8("aé", 2), "a");
  EXPECT_EQ(cutUTF8("a€b", 4), "a€");
  // The emoji takes 4 bytes and 3 of them fit after the a, so it goes entirely. The euro sign
  // above has its 3 bytes within the 4 and stays.
  EXPECT_EQ(cutUTF8("a😀", 4), "a");
}

}  // namespace
}  // namespace quav::session::harness::kimi
