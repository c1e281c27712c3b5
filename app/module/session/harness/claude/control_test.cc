/*
 * Checks how control requests are turned into prompts, answered and refused, first through the
 * free functions and then through a whole run. The function tests compare exact strings, since key
 * order and number spelling in the sent JSON matter. The run tests feed program lines in with
 * Feed, read what the host is told from obs with Next, and read the frames sent back with Take.
 * Both channels are read in order, so a frame or observation that should not exist shows up as the
 * wrong next item. Tests that touch the run's fields directly take its mutex first.
 */
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/detail.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Feed;
using testing::Kinds;
using testing::Next;
using testing::OpenTurn;
using testing::PeerChannel;
using testing::ReadyRun;

// ---- the pure routines ----

ControlRequest Request(std::string input, std::string tool = "Bash") {
  // Fills the four fields that controlKey reads, so two calls differ in the key exactly where
  // their arguments do.
  ControlRequest r;
  r.Subtype = "can_use_tool";
  r.ToolName = std::move(tool);
  r.ToolUseID = "toolu_1";
  r.Input = std::move(input);
  return r;
}

TEST(ControlKey, SameFieldsSameKeyWhateverTheLayout) {
  // The inputs differ in spacing and in member order at both levels, and 2.50 is spelled the same
  // in both.
  EXPECT_EQ(controlKey(Request(R"({"b": [1, 2.50], "a": {"y": null, "x": "s"}})")),
            controlKey(Request(R"({"a":{"x":"s","y":null},"b":[1,2.50]})")));
  // Numbers keep their written form, so 2.5 and 2.50 are different inputs.
  EXPECT_NE(controlKey(Request(R"({"n":2.5})")), controlKey(Request(R"({"n":2.50})")));
  // Members come out sorted, m before n. The key accepts 1e400 although it fits no double, because
  // controlKey keeps number text and does not ask whether it can be read.
  EXPECT_EQ(controlKey(Request(R"({"n":1e400,"m":12345678901234567890123})")),
            R"(["can_use_tool","Bash","toolu_1",{"m":12345678901234567890123,"n":1e400}])");
  // An absent input is null; the tool and its use are part of the identity.
  EXPECT_EQ(controlKey(Request("")), controlKey(Request("null")));
  // Only the tool name differs, which shows that one input under two tools gives two identities.
  EXPECT_NE(controlKey(Request("{}", "Bash")), controlKey(Request("{}", "Edit")));
  // An open object, a trailing comma, two values in a row and a cut-off word: each must throw
  // rather than yield a key that could match another request.
  for (const char* bad : {"{", "[1,]", "{} {}", "nul"}) {
    EXPECT_TRUE(base::ThrowsText([&] { controlKey(Request(bad)); }, "claude: ")) << bad;
  }
}

TEST(ControlPrompt, DescribesThePermission) {
  struct Case {
    std::string tool, input, want;
  };
  // The cases follow the key order of describePrompt: a usable command wins, a number under "url"
  // is passed over, and the argument list is for tool server names alone. Exponents appear for
  // whole numbers from a million up, as in 1e+06, while 100000.5 stays plain.
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"ls -la"})", "Bash: ls -la"},
      {"Bash", R"({"command":["git","status",3]})", "Bash: git status 3"},
      // Blank strings and empty lists give way to the next key; the string is kept untrimmed.
      {"Read", R"({"command":"  ","cmd":[],"file_path":" /a b "})", "Read:  /a b "},
      {"Grep", R"({"pattern":"x.*","description":"find"})", "Grep: x.*"},
      {"WebFetch", R"({"url":7,"description":"get it"})", "WebFetch: get it"},
      {"mcp__srv__do", R"({"b":1,"a":"x"})", "mcp__srv__do: a=x b=1"},
      {"mcp__srv__do",
       R"({"a":1000000,"b":1234567,"c":0.00001,"d":{"z":true,"y":null},"e":[1,"t"]})",
       "mcp__srv__do: a=1e+06 b=1.234567e+06 c=1e-05 d=map[y:<nil> z:true] e=[1 t]"},
      {"mcp__srv__do", R"({"n":100000.5,"m":-0.0001,"k":false})",
       "mcp__srv__do: k=false m=-0.0001 n=100000.5"},
      {"mcp__srv__do", "{}", "mcp__srv__do"},
      {"Other", R"({"a":"x"})", "Other"},
      {"Bash", "[1]", "Bash"},
      {"Bash", "not json", "Bash"},
      // A number that does not fit a double leaves the input unread.
      {"mcp__srv__do", R"({"a":1e999})", "mcp__srv__do"},
  };
  for (const Case& c : cases) EXPECT_EQ(describePrompt(c.tool, c.input), c.want) << c.input;

  // "a=" takes 2 of the 2000 bytes, which leaves 1998 for the value; the ellipsis is added after
  // the cut.
  std::string long_value(3000, 'v');
  std::string said = describePrompt("mcp__s__t", json{{"a", long_value}}.dump());
  EXPECT_EQ(said, "mcp__s__t: a=" + long_value.substr(0, 1998) + "…");
  // The cut never splits a character.
  std::string accents;
  // Each character is two bytes and "ab=" takes three, so the limit of 2000 falls inside a
  // character. The cut moves back to 1999, leaving 1996 bytes or 998 whole characters.
  for (int i = 0; i < 1500; ++i) accents += "é";
  said = describePrompt("mcp__s__t", json{{"ab", accents}}.dump());
  EXPECT_EQ(said, "mcp__s__t: ab=" + accents.substr(0, 1996) + "…");
}

TEST(ControlPrompt, PermissionsPlansAndQuestions) {
  Prompt p = promptOf("Bash", R"({"command":"ls -la"})");
  EXPECT_EQ(p.kind, "permission");
  EXPECT_EQ(p.text, "Bash: ls -la");
  EXPECT_EQ(p.choices, (std::vector<std::string>{"allow", "deny"}));
  EXPECT_TRUE(p.shown);

  // Option B has a null preview and no description; both must come out as empty strings rather
  // than refuse the group.
  const std::string one =
      R"({"questions":[{"question":"Which?","header":"Pick","options":[
          {"label":"A","description":"first","preview":"pa"},{"label":"B","preview":null}]}]})";
  p = promptOf("AskUserQuestion", one);
  EXPECT_EQ(p.kind, "question");
  EXPECT_EQ(p.text, "Which?");
  EXPECT_EQ(p.choices, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(p.questions.size(), 1u);
  // AllowOther is true although the input says nothing of it: the person may answer any question
  // in their own words.
  const harness::Question want{
      "Which?", "Pick", {{"A", "first", "pa"}, {"B", "", ""}}, false, true};
  EXPECT_EQ(p.questions[0], want);

  // A single question, but with several picks allowed, so the prompt uses the general text and
  // offers no buttons.
  const std::string multi =
      R"({"questions":[{"question":"Which?","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]}]})";
  p = promptOf("AskUserQuestion", multi);
  EXPECT_EQ(p.text, "Answer these questions");
  EXPECT_TRUE(p.choices.empty());
  EXPECT_TRUE(p.questions.at(0).MultiSelect);

  // A question that is not an object refuses the group. The prompt still has its kind and text,
  // which the run uses when it reports the closing.
  p = promptOf("AskUserQuestion", R"({"questions":[1]})");
  EXPECT_EQ(p.kind, "question");
  EXPECT_EQ(p.text, "Answer these questions");
  EXPECT_FALSE(p.shown);
  EXPECT_EQ(p.reason, "unsupported_question_shape");
  EXPECT_TRUE(p.questions.empty());
}

// Builds the smallest question the parser takes, given two to four distinct labels. Starting from
// an explicit array keeps an empty label list an array instead of null.
json QuestionJSON(std::string text, std::vector<std::string> labels) {
  json options = json::array();
  for (auto& l : labels) options.push_back({{"label", l}});
  return {{"question", std::move(text)}, {"options", options}};
}

TEST(ControlPrompt, QuestionGroupShapes) {
  const json q = QuestionJSON("Q1", {"A", "B"});
  // Returns the optional itself, so the checks below ask whether the group was read, not what is
  // in it.
  auto group = [](json in) { return questionGroup(in.dump()); };
  // Shapes that are answered.
  EXPECT_TRUE(group({{"questions", {q}}}));
  // A null under a refused key counts as absent, and "metadata" is let through at the top level
  // with any content.
  EXPECT_TRUE(group({{"questions", {q}},
                     {"allowOther", nullptr},
                     {"preview", nullptr},
                     {"metadata", {{"x", 1}}}}));
  // Null is fine for multiSelect, and metadata is not looked at on a question or on an option,
  // whether null or a list.
  json nulls = q;
  nulls["multiSelect"] = nullptr;
  nulls["metadata"] = nullptr;
  nulls["options"][0]["metadata"] = {1};
  EXPECT_TRUE(group({{"questions", {nulls}}}));
  // Both upper bounds at once, four questions and four options. The labels repeat between
  // questions, which is allowed because uniqueness is checked within one question.
  EXPECT_TRUE(group({{"questions",
                      {QuestionJSON("1", {"A", "B"}), QuestionJSON("2", {"A", "B", "C", "D"}),
                       QuestionJSON("3", {"A", "B"}), QuestionJSON("4", {"A", "B"})}}}));

  // Shapes that are not.
  std::vector<std::pair<std::string, json>> bad;
  // Each entry breaks one rule, and its name is printed when the group is accepted after all.
  bad.emplace_back("one option", json{{"questions", {QuestionJSON("Q", {"A"})}}});
  bad.emplace_back("five options",
                   json{{"questions", {QuestionJSON("Q", {"A", "B", "C", "D", "E"})}}});
  bad.emplace_back("no questions", json{{"questions", json::array()}});
  bad.emplace_back("five questions",
                   json{{"questions",
                         {QuestionJSON("1", {"A", "B"}), QuestionJSON("2", {"A", "B"}),
                          QuestionJSON("3", {"A", "B"}), QuestionJSON("4", {"A", "B"}),
                          QuestionJSON("5", {"A", "B"})}}});
  bad.emplace_back("questions not a list", json{{"questions", q}});
  bad.emplace_back("a question not an object", json{{"questions", {"Q"}}});
  // The same five keys that passed above as null; any other value, here true, refuses the group.
  for (const char* key : {"preview", "previews", "allowOther", "response", "annotations"}) {
    bad.emplace_back(key, json{{"questions", {q}}, {key, true}});
  }
  // Every variant starts again from a fresh copy of q, so a change from one case does not carry
  // over into the next.
  json x = q;
  x["options"][0]["extra"] = 1;
  bad.emplace_back("option key extra", json{{"questions", {x}}});
  x = q;
  x["extra"] = 1;
  bad.emplace_back("question key extra", json{{"questions", {x}}});
  x = q;
  // Not empty but blank: the text is trimmed for the check, so whitespace alone does not make a
  // question.
  x["question"] = " \t";
  bad.emplace_back("blank question", json{{"questions", {x}}});
  x = q;
  // A null header is refused where a null multiSelect is accepted, because the string reader
  // treats null as a wrong kind.
  x["header"] = nullptr;
  bad.emplace_back("null header", json{{"questions", {x}}});
  x = q;
  x["multiSelect"] = "yes";
  bad.emplace_back("multiSelect text", json{{"questions", {x}}});
  x = q;
  x["options"][1]["label"] = "A";
  bad.emplace_back("same label twice", json{{"questions", {x}}});
  x = q;
  x["options"][1]["label"] = "";
  bad.emplace_back("empty label", json{{"questions", {x}}});
  x = q;
  // The same rule as for the header: an optional string may be absent, but not null.
  x["options"][1]["description"] = nullptr;
  bad.emplace_back("null description", json{{"questions", {x}}});
  x = q;
  x["options"][1]["preview"] = 3;
  bad.emplace_back("preview a number", json{{"questions", {x}}});
  // Answers are keyed by the question's text, so two equal texts could not be told apart.
  bad.emplace_back("same question twice", json{{"questions", {q, q}}});
  for (const auto& [why, in] : bad) EXPECT_FALSE(group(in)) << why;

  EXPECT_FALSE(questionGroup("[]"));
  EXPECT_FALSE(questionGroup(""));
  // Written by hand because dump() throws on a string that is not valid UTF-8.
  EXPECT_FALSE(questionGroup("{\"questions\":[{\"question\":\"\xff\"}]}"));
  // The padding alone fills the 4 MiB limit, so the rest of the object pushes it over. An unknown
  // key such as "pad" would otherwise be let through.
  std::string huge = json{{"questions", {q}}, {"pad", std::string(4 << 20, 'p')}}.dump();
  EXPECT_FALSE(questionGroup(huge));
}

// The extra "n":1.50 is not part of the question shape. It shows that unknown keys come back with
// the answer and that the trailing zero is kept.
const std::string kOneQuestion =
    R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"n":1.50})";
// One single-select and one multi-select question: clarify is accepted because of Q1, and several
// picks are tested on Q2.
const std::string kTwoQuestions =
    R"({"questions":[{"question":"Q1","options":[{"label":"A"},{"label":"B"}]},)"
    R"({"question":"Q2","multiSelect":true,"options":[{"label":"A"},{"label":"B"},{"label":"C"}]}]})";

// The short form of an answer: one choice and nothing else, as used for allow, deny or the option
// of a lone question.
harness::Answer Choose(std::string c) {
  harness::Answer a;
  a.Choice = std::move(c);
  return a;
}

TEST(ControlAnswer, ResponsesSentBack) {
  EXPECT_EQ(permission("", R"({"command":"ls"})", Choose("deny")),
            R"({"behavior":"deny","message":"The person declined this request."})");
  // The allowed input goes back with its members sorted and its numbers as written: 1.0 does not
  // become 1, nor 1e2 become 100.
  EXPECT_EQ(permission("", R"({"z":1.0,"a":[1e2]})", Choose("allow")),
            R"({"behavior":"allow","updatedInput":{"a":[1e2],"z":1.0}})");
  // A tool input that is not an object cannot be sent back as one, so an empty object takes its
  // place.
  EXPECT_EQ(permission("", "[1]", Choose("allow")), R"({"behavior":"allow","updatedInput":{}})");

  // "answers" is inserted beside the original members and sorts before "n" and "questions". The
  // question text is the key and the chosen label the value.
  EXPECT_EQ(permission("Which?", kOneQuestion, Choose("A")),
            R"({"behavior":"allow","updatedInput":{"answers":{"Which?":"A"},"n":1.50,)"
            R"("questions":[{"options":[{"label":"A"},{"label":"B"}],"question":"Which?"}]}})");
  harness::Answer other;
  other.Text = "neither";
  // For a lone question, plain text is taken as the person's own words and need not match an
  // option.
  EXPECT_EQ(json::parse(permission("Which?", kOneQuestion, other))["updatedInput"]["answers"],
            (json{{"Which?", "neither"}}));

  harness::Answer both;
  both.Answers["Q1"].Choices = {"B"};
  // Picked as B then A, but sent as "A, B": the order of the options decides, and the own words
  // follow.
  both.Answers["Q2"].Choices = {"B", "A"};
  both.Answers["Q2"].Other = "more";
  EXPECT_EQ(json::parse(permission("Q1", kTwoQuestions, both))["updatedInput"]["answers"],
            (json{{"Q1", "B"}, {"Q2", "A, B, more"}}));

  // Clarify is accepted although Q2 is multi-select, because Q1 is not. It goes out as a deny
  // whose message lists both questions.
  harness::Answer clarify;
  clarify.Clarify = true;
  json r = json::parse(permission("Q1", kTwoQuestions, clarify));
  EXPECT_EQ(r["behavior"], "deny");
  EXPECT_EQ(r["message"],
            "The user wants to clarify these questions.\n"
            "    This means they may have additional information, context or questions for you.\n"
            "    Take their response into account and then reformulate the questions if "
            "appropriate.\n"
            "    Start by asking them what they would like to clarify.\n"
            "\n"
            "    Questions asked:\n"
            "- \"Q1\"\n"
            "  (No answer provided)\n"
            "- \"Q2\"\n"
            "  (No answer provided)");
}

TEST(ControlAnswer, AnswersThatDoNotFit) {
  harness::Answer clarify;
  clarify.Clarify = true;
  harness::Answer clarify_and_choice = clarify;
  clarify_and_choice.Choice = "A";
  // Both questions are answered properly, because the answers are validated before the stray
  // choice is looked at. An incomplete set would fail with another message.
  harness::Answer answers_and_choice;
  answers_and_choice.Answers["Q1"].Choices = {"A"};
  answers_and_choice.Answers["Q2"].Choices = {"A"};
  answers_and_choice.Choice = "A";
  harness::Answer text_only;
  text_only.Text = "yes please";
  // One entry for one question, but under a text that was not asked: the failure names the
  // question left without an answer.
  harness::Answer unknown;
  unknown.Answers["Q9"].Choices = {"A"};
  // The sole question allows several picks, so there is no single-select question for a clarify to
  // rest on.
  const std::string all_multi =
      R"({"questions":[{"question":"M","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]}]})";

  struct Case {
    std::string why, question, input;
    harness::Answer answer;
    std::string says;
  };
  // The full message is compared, which also pins which check speaks first when an answer is
  // wrong. An empty question marks a permission; the others name the first question of their
  // input.
  const std::vector<Case> cases = {
      {"clarify a permission", "", "{}", clarify,
       "claude: clarify takes a question group and no answer"},
      {"clarify with a choice", "Which?", kOneQuestion, clarify_and_choice,
       "claude: clarify takes a question group and no answer"},
      {"clarify all multi-select", "M", all_multi, clarify,
       "claude: clarify takes a single-select question"},
      {"shape gone", "Which?", R"({"questions":[]})", Choose("A"),
       "claude: unsupported question shape"},
      {"answers with a choice", "Q1", kTwoQuestions, answers_and_choice,
       "claude: question answers cannot include scalar choice or text"},
      {"a choice for two questions", "Q1", kTwoQuestions, Choose("A"),
       "answer every question exactly once"},
      {"not an option", "Which?", kOneQuestion, Choose("C"),
       "invalid selection \"C\" for \"Which?\""},
      {"another question", "Which?", kOneQuestion, unknown, "missing answer for \"Which?\""},
      {"no answer at all", "Which?", kOneQuestion, harness::Answer{},
       "answer every question exactly once"},
      {"permission with text", "", "{}", text_only,
       "claude: a permission is answered with allow or deny"},
      {"permission odd choice", "", "{}", Choose("maybe"),
       "claude: a permission is answered with allow or deny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FailureText([&] { permission(c.question, c.input, c.answer); }), c.says)
        << c.why;
  }
}

TEST(ControlAnswer, DeliveredAnswers) {
  Ask ask;
  // The group is read from input text, as the run does it, so the options carry the order that the
  // result must follow.
  ask.questions = *questionGroup(kTwoQuestions);
  harness::Answer a;
  // Q1 is left out and must still appear, with an empty entry. Q2's picks C, A come back as A, C,
  // with the own words kept apart.
  a.Answers["Q2"].Choices = {"C", "A"};
  a.Answers["Q2"].Other = "x";
  harness::Answers got = deliveredAnswers(a, ask);
  harness::Answers want;
  want["Q1"] = {};
  want["Q2"] = {{"A", "C"}, "x"};
  EXPECT_EQ(got, want);

  ask.questions = *questionGroup(kOneQuestion);
  // A bare choice is filed under the lone question, so the host gets the same form as from a full
  // set of answers.
  EXPECT_EQ(deliveredAnswers(Choose("B"), ask), (harness::Answers{{"Which?", {{"B"}, {}}}}));
  harness::Answer other;
  other.Text = "own words";
  EXPECT_EQ(deliveredAnswers(other, ask),
            (harness::Answers{{"Which?", {{}, std::string("own words")}}}));
  // An Ask without questions is a permission; "allow" is not an answer to report.
  EXPECT_TRUE(deliveredAnswers(Choose("allow"), Ask{}).empty());
}

// ---- what a permission would do ----

TEST(ControlDetail, Lines) {
  using V = std::vector<std::string>;
  // A final newline ends its line and does not open another, so "\n" is one empty line and "a\n\n"
  // is two lines. A carriage return stays with the text before it.
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("\n"), V{""});
  EXPECT_EQ(lines("a"), V{"a"});
  EXPECT_EQ(lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(lines("a\r\nb"), (V{"a\r", "b"}));
}

TEST(ControlDetail, UnifiedDiffs) {
  // Without edits there is not even a file header.
  EXPECT_EQ(unified("/f", {}), "");
  // The counts in the hunk header are lines: two removed, one added. The missing final newline
  // after c makes no difference to the output.
  EXPECT_EQ(unified("/f", {{"a\nb\n", "c"}}), "--- /f\n+++ /f\n@@ -1,2 +1,1 @@\n-a\n-b\n+c\n");
  EXPECT_EQ(unified("/f", {{"", "x\n"}, {"y", ""}}),
            "--- /f\n+++ /f\n@@ -1,0 +1,1 @@\n+x\n@@ -1,1 +1,0 @@\n-y\n");
}

TEST(ControlDetail, HeadOfAWrittenFile) {
  // Text up to 2000 bytes is returned whole, without an ellipsis; 2000 itself still fits.
  EXPECT_EQ(head("short\n"), "short\n");
  EXPECT_EQ(head(std::string(2000, 'a')), std::string(2000, 'a'));

  // The newline is at index 1499 and the limit at 2000, so the cut goes back to the line end and
  // keeps 1500 bytes. The run of b's is dropped entirely.
  std::string text = std::string(1499, 'a') + "\n" + std::string(1500, 'b');
  ASSERT_EQ(text.size(), 3000u);
  EXPECT_EQ(head(text), std::string(1499, 'a') + "\n…\n");
  // No line break, or only one at the very first byte: cut at 2000 bytes.
  EXPECT_EQ(head(std::string(3000, 'a')), std::string(2000, 'a') + "…\n");
  // Cutting at the leading newline would leave next to nothing, so it does not count: 1 + 1999
  // bytes are kept.
  EXPECT_EQ(head("\n" + std::string(2999, 'a')), "\n" + std::string(1999, 'a') + "…\n");
  // A character cut in two at the edge is dropped, as is any invalid byte kept.
  std::string accents = "\xff";
  // Within the first 2000 bytes there are the invalid byte, 999 whole characters and half of
  // another. Dropping the first byte and the half leaves 1998 bytes.
  for (int i = 0; i < 1500; ++i) accents += "é";
  EXPECT_EQ(head(accents), accents.substr(1, 1998) + "…\n");
}

TEST(ControlDetail, RequestDetails) {
  // The tool name and input are set on top of the request passed in, so a case fills in just the
  // extra fields it is about.
  auto detail = [](const std::string& tool, const json& input, ControlRequest r = {}) {
    r.ToolName = tool;
    r.Input = input.dump();
    return requestDetail("/work", r);
  };

  ControlRequest described;
  described.Description = "List files";
  described.BlockedPath = "/etc";
  described.AgentID = "agent-1";
  harness::RequestDetail d = detail("Bash", {{"command", "ls -la"}}, described);
  EXPECT_EQ(d.Tool, "Bash");
  EXPECT_EQ(d.Command, "ls -la");
  EXPECT_EQ(d.Dir, "/work");
  // The request's description serves as the reason as long as no decision reason is given; the
  // case below shows the latter taking its place.
  EXPECT_EQ(d.Reason, "List files");
  EXPECT_EQ(d.BlockedPath, "/etc");
  EXPECT_EQ(d.Subagent, "agent-1");

  described.DecisionReason = "outside the project";
  // A "cwd" in the tool's input takes precedence over the run's own directory.
  d = detail("Bash", {{"command", "ls"}, {"cwd", "/tmp"}}, described);
  EXPECT_EQ(d.Dir, "/tmp");
  EXPECT_EQ(d.Reason, "outside the project");

  d = detail("Edit", {{"file_path", "/f"}, {"old_string", "a\nb\n"}, {"new_string", "c"}});
  EXPECT_EQ(d.Paths, std::vector<std::string>{"/f"});
  EXPECT_EQ(d.Diff, "--- /f\n+++ /f\n@@ -1,2 +1,1 @@\n-a\n-b\n+c\n");

  // The entry "odd" is not an object and is skipped, while the edits on both sides of it still
  // give their hunks.
  d = detail("MultiEdit", {{"file_path", "/f"},
                           {"edits",
                            {{{"old_string", "x"}, {"new_string", "y"}},
                             "odd",
                             {{"old_string", ""}, {"new_string", "z"}}}}});
  EXPECT_EQ(d.Diff, "--- /f\n+++ /f\n@@ -1,1 +1,1 @@\n-x\n+y\n@@ -1,0 +1,1 @@\n+z\n");

  std::string content = std::string(1499, 'a') + "\n" + std::string(1500, 'b');
  // For a written file, the detail shows the head of the new content as it is, without diff
  // markers.
  d = detail("Write", {{"file_path", "/w"}, {"content", content}});
  EXPECT_EQ(d.Diff, std::string(1499, 'a') + "\n…\n");

  // The path is read from "notebook_path", and no diff is made for a notebook edit.
  d = detail("NotebookEdit", {{"notebook_path", "/n.ipynb"}, {"new_source", "x"}});
  EXPECT_EQ(d.Paths, std::vector<std::string>{"/n.ipynb"});
  EXPECT_EQ(d.Diff, "");

  ControlRequest review;
  // The review mark comes from the request itself, not from the tool's input.
  review.RequiresUserInteraction = true;
  d = detail("ExitPlanMode", {{"plan", "1. do"}, {"planFilePath", "/p.md"}}, review);
  EXPECT_EQ(d.Plan, "1. do");
  EXPECT_EQ(d.PlanFile, "/p.md");
  EXPECT_TRUE(d.Review);

  // A malformed input, or fields of the wrong shape, leave the detail bare.
  harness::RequestDetail bare;
  // A numeric path and a list as old text both read as empty, so the hunk counts no lines on
  // either side. Dir stays unset here, unlike for a shell command.
  bare.Tool = "Edit";
  bare.Diff = "--- \n+++ \n@@ -1,0 +1,0 @@\n";
  EXPECT_EQ(detail("Edit", {{"file_path", 3}, {"old_string", {1}}}), bare);
  ControlRequest broken;
  broken.ToolName = "Write";
  // Input that cannot be parsed gives an empty diff and does not throw.
  broken.Input = "{";
  EXPECT_EQ(requestDetail("/work", broken).Diff, "");
}

// ---- the run: requests held, answered, withdrawn and refused ----

json CanUse(const std::string& id, const std::string& tool, const json& input,
            json extra = json::object()) {
  // The tool use ID is derived from the request ID, so sending the same ID and input twice gives
  // the same key. extra adds request fields or replaces those set here.
  json r = {{"subtype", "can_use_tool"},
            {"tool_name", tool},
            {"tool_use_id", "toolu_" + id},
            {"input", input}};
  r.update(extra);
  return {{"type", "control_request"}, {"request_id", id}, {"request", r}};
}

// For subtypes other than can_use_tool, where the request body is given as it is.
json Control(const std::string& id, json request) {
  return {{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}};
}

// Spells out the frame as text instead of using a JSON library, so the tests compare member order
// and number spelling too. The response is spliced in raw.
std::string Success(const std::string& id, const std::string& response) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
         R"(","response":)" + response + "}}";
}

// The error text goes in unescaped, so pass plain text without quotes or backslashes.
std::string Refusal(const std::string& id, const std::string& error) {
  return R"({"type":"control_response","response":{"subtype":"error","request_id":")" + id +
         R"(","error":")" + error + R"("}})";
}

// Gives each test its own ready run with a peer that records what was sent and a receiver for what
// the host is told. Tests that need several runs use plain TESTs and build their own.
class ControlRun : public ::testing::Test {
 protected:
  void SetUp() override {
    run = ReadyRun(peer);
    obs = run->Observations();
    // The run's fields are guarded by its mutex, so even the setup takes it. The directory set
    // here is the one that request details report.
    std::lock_guard lock(run->mu);
    run->cwd = "/work";
  }
  // Answers a held request; the failure's text, empty when it was taken.
  std::string Answer(const std::string& id, const harness::Answer& a) {
    return base::FailureText([&] { run->Respond(run->ctx, id, a); });
  }

  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

TEST_F(ControlRun, PermissionHeldThenAllowed) {
  OpenTurn(*run, "t1");
  // 1.5 is a number that JSON libraries write back unchanged, so the reply below can be compared
  // as text.
  const json input = {{"command", "ls -la"}, {"timeout", 1.5}};
  Feed(*run, CanUse("r1", "Bash", input, {{"description", "List"}}));
  Observation held = Next(obs);
  EXPECT_EQ(held.Kind, KindHeld);
  EXPECT_EQ(held.TurnID, "t1");
  // The host's ID has the "q" prefix, while the reply further down carries the program's own "r1".
  EXPECT_EQ(held.RequestID, "qr1");
  EXPECT_EQ(held.RequestKind, "permission");
  EXPECT_EQ(held.Text, "Bash: ls -la");
  EXPECT_EQ(held.Choices, (std::vector<std::string>{"allow", "deny"}));
  ASSERT_TRUE(held.Detail);
  EXPECT_EQ(held.Detail->Command, "ls -la");
  EXPECT_EQ(held.Detail->Dir, "/work");
  EXPECT_EQ(held.Detail->Reason, "List");

  EXPECT_EQ(Answer("qr1", Choose("allow")), "");
  EXPECT_EQ(
      peer->Take(),
      Success("r1", R"({"behavior":"allow","updatedInput":{"command":"ls -la","timeout":1.5}})"));
  Observation resolved = Next(obs);
  EXPECT_EQ(resolved.Kind, KindResolved);
  EXPECT_EQ(resolved.TurnID, "t1");
  EXPECT_EQ(resolved.RequestID, "qr1");
  // A permission resolves without answers; the choice itself is not reported in this field.
  EXPECT_TRUE(resolved.Answers.empty());
  // Answered once: the request is gone.
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(run->ctx, "qr1", Choose("deny")); }, ErrNoOpenRequest));
}

TEST_F(ControlRun, RequestAsTheProgramSendsIt) {
  OpenTurn(*run, "t1");
  // A full request with members the host does not use, such as the display name and the permission
  // suggestions. They must neither break the reading nor show up in the detail.
  Feed(*run, std::string_view(
                 R"({"type":"control_request","request_id":"572b3b04-d5c2-417d-956a-8efbea4b27b3",)"
                 R"("request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash",)"
                 R"("input":{"command":"touch probe-file","description":"Make a file"},)"
                 R"("description":"Make a file","permission_suggestions":[{"type":"addRules",)"
                 R"("rules":[{"toolName":"Bash","ruleContent":"touch probe-file *"}],)"
                 R"("behavior":"allow","destination":"localSettings"}],)"
                 R"("blocked_path":"/work/probe-file","tool_use_id":"toolu_probe1"}})"));
  Observation held = Next(obs);
  EXPECT_EQ(held.RequestID, "q572b3b04-d5c2-417d-956a-8efbea4b27b3");
  // Both "command" and "description" are in the input; the command comes first in the list of keys
  // and wins.
  EXPECT_EQ(held.Text, "Bash: touch probe-file");
  harness::RequestDetail want;
  want.Tool = "Bash";
  want.Command = "touch probe-file";
  want.Dir = "/work";
  want.Reason = "Make a file";
  want.BlockedPath = "/work/probe-file";
  // The whole detail is compared, so a field filled by mistake fails the test as well.
  EXPECT_EQ(held.Detail, want);
  EXPECT_EQ(Answer(held.RequestID, Choose("deny")), "");
  EXPECT_EQ(peer->Take(),
            Success("572b3b04-d5c2-417d-956a-8efbea4b27b3",
                    R"({"behavior":"deny","message":"The person declined this request."})"));
}

TEST_F(ControlRun, PlanAndToolServerPromptsDenied) {
  OpenTurn(*run, "t1");
  Feed(*run,
       CanUse("p1", "ExitPlanMode", {{"plan", "Step one"}}, {{"requires_user_interaction", true}}));
  Observation plan = Next(obs);
  // The plan tool is prompted like a permission, with the same two choices; just the reported kind
  // differs.
  EXPECT_EQ(plan.RequestKind, "plan");
  EXPECT_EQ(plan.Choices, (std::vector<std::string>{"allow", "deny"}));
  EXPECT_EQ(plan.Detail->Plan, "Step one");
  EXPECT_TRUE(plan.Detail->Review);

  Feed(*run, CanUse("m1", "mcp__srv__go", {{"b", 1}, {"a", "x"}}));
  Observation tool = Next(obs);
  EXPECT_EQ(tool.RequestKind, "permission");
  EXPECT_EQ(tool.Text, "mcp__srv__go: a=x b=1");

  // The second request is answered while the plan is still open: requests may be settled in any
  // order.
  EXPECT_EQ(Answer("qm1", Choose("deny")), "");
  EXPECT_EQ(peer->Take(),
            Success("m1", R"({"behavior":"deny","message":"The person declined this request."})"));
  EXPECT_EQ(Next(obs).RequestID, "qm1");
}

TEST_F(ControlRun, QuestionsAnswered) {
  OpenTurn(*run, "t1");
  Feed(*run, CanUse("a1", "AskUserQuestion", json::parse(kOneQuestion)));
  Observation one = Next(obs);
  EXPECT_EQ(one.Kind, KindHeld);
  EXPECT_EQ(one.RequestKind, "question");
  EXPECT_EQ(one.Text, "Which?");
  EXPECT_EQ(one.Choices, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(one.Questions.size(), 1u);

  // The second group arrives before the first is answered, so both are held at once under their
  // own IDs.
  Feed(*run, CanUse("a2", "AskUserQuestion", json::parse(kTwoQuestions)));
  Observation two = Next(obs);
  EXPECT_EQ(two.Text, "Answer these questions");
  EXPECT_TRUE(two.Choices.empty());
  EXPECT_EQ(two.Questions.size(), 2u);

  // A bad answer leaves the request open; a good one then goes through.
  EXPECT_EQ(Answer("qa1", Choose("C")), "invalid selection \"C\" for \"Which?\"");
  EXPECT_EQ(Answer("qa1", Choose("A")), "");
  // The first frame the peer has is the one for the good answer, which shows that the refused
  // choice "C" sent nothing.
  json sent = peer->TakeJSON();
  EXPECT_EQ(sent["response"]["request_id"], "a1");
  // The expected input is the original one plus "answers", so the extra "n" must have come back
  // too.
  json want = json::parse(kOneQuestion);
  want["answers"] = {{"Which?", "A"}};
  EXPECT_EQ(sent["response"]["response"], (json{{"behavior", "allow"}, {"updatedInput", want}}));
  Observation r1 = Next(obs);
  EXPECT_EQ(r1.Kind, KindResolved);
  EXPECT_EQ(r1.Answers, (harness::Answers{{"Which?", {{"A"}, {}}}}));

  harness::Answer both;
  // Own words alone are a valid answer to a single-select question.
  both.Answers["Q1"].Other = "my own";
  both.Answers["Q2"].Choices = {"B", "A"};
  EXPECT_EQ(Answer("qa2", both), "");
  sent = peer->TakeJSON();
  EXPECT_EQ(sent["response"]["response"]["updatedInput"]["answers"],
            (json{{"Q1", "my own"}, {"Q2", "A, B"}}));
  Observation r2 = Next(obs);
  EXPECT_EQ(r2.RequestID, "qa2");
  // The program gets the picks joined as "A, B", while the host gets them as separate labels.
  EXPECT_EQ(r2.Answers,
            (harness::Answers{{"Q1", {{}, std::string("my own")}}, {"Q2", {{"A", "B"}, {}}}}));
}

TEST_F(ControlRun, ClarifyClosesTheQuestion) {
  OpenTurn(*run, "t1");
  Feed(*run, CanUse("a1", "AskUserQuestion", json::parse(kOneQuestion)));
  // A permission is held next to the question, to show that a clarify is refused for the one and
  // accepted for the other.
  Feed(*run, CanUse("b1", "Bash", {{"command", "ls"}}));
  EXPECT_EQ(Kinds(Next(obs, 2)), (std::vector<ObservationKind>{KindHeld, KindHeld}));

  harness::Answer clarify;
  clarify.Clarify = true;
  EXPECT_EQ(Answer("qb1", clarify), "claude: clarify takes a question group and no answer");
  EXPECT_EQ(Answer("qa1", clarify), "");
  // The refused clarify on "qb1" left no frame behind; the first one taken belongs to the
  // question.
  json sent = peer->TakeJSON();
  EXPECT_EQ(sent["response"]["response"]["behavior"], "deny");
  EXPECT_EQ(sent["response"]["response"]["message"], clarifyMessage(*questionGroup(kOneQuestion)));
  Observation closed = Next(obs);
  EXPECT_EQ(closed.Kind, KindRequestClosed);
  EXPECT_EQ(closed.TurnID, "t1");
  EXPECT_EQ(closed.RequestID, "qa1");
  // The question is closed as cancelled rather than resolved, since the program received a deny.
  EXPECT_EQ(closed.Resolution, ResolutionCancelled);
  EXPECT_EQ(closed.ClosedReason, "clarify");
  // The refused clarify left the permission open.
  EXPECT_EQ(Answer("qb1", Choose("deny")), "");
  EXPECT_EQ(Next(obs).RequestID, "qb1");
}

TEST_F(ControlRun, UnsupportedQuestionShapesRefusedAtOnce) {
  OpenTurn(*run, "t1");
  // Four ways to miss the shape: too few options, too many questions, an unknown option key and a
  // refused top-level key.
  json one_option = {{"questions", {QuestionJSON("Q", {"A"})}}};
  json five = {{"questions", json::array()}};
  for (int i = 0; i < 5; ++i)
    five["questions"].push_back(QuestionJSON("Q" + std::to_string(i), {"A", "B"}));
  json extra = {{"questions", {QuestionJSON("Q", {"A", "B"})}}};
  extra["questions"][0]["options"][0]["extra"] = 1;
  json allow_other = {{"questions", {QuestionJSON("Q", {"A", "B"})}}, {"allowOther", true}};
  int n = 0;
  for (const json& input : {one_option, five, extra, allow_other}) {
    const std::string id = "u" + std::to_string(++n);
    Feed(*run, CanUse(id, "AskUserQuestion", input));
    // The refusal goes out during Feed, without waiting for a person. It is a successful response
    // that carries a deny, not an error response.
    EXPECT_EQ(
        peer->Take(),
        Success(
            id,
            R"({"behavior":"deny","message":"This question shape cannot be answered by the workbench."})"));
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindRequestClosed);
    EXPECT_EQ(o.TurnID, "t1");
    EXPECT_EQ(o.RequestID, "q" + id);
    EXPECT_EQ(o.RequestKind, "question");
    EXPECT_EQ(o.Text, "Answer these questions");
    EXPECT_TRUE(o.Choices.empty());
    // The closing is the first the host hears of this request, so it carries the kind and text
    // that a held one would have brought earlier.
    EXPECT_TRUE(o.ClosedPrompt);
    EXPECT_EQ(o.Resolution, ResolutionCancelled);
    EXPECT_EQ(o.ClosedReason, "unsupported_question_shape");
    // The request was not stored among the open ones, so there is nothing to answer.
    EXPECT_TRUE(
        base::Throws([&] { run->Respond(run->ctx, "q" + id, Choose("A")); }, ErrNoOpenRequest));
  }
}

TEST(ControlRunFailure, UnsupportedQuestionRefusalNotSent) {
  struct Case {
    PeerChannel::Failure failure;
    Resolution resolution;
    std::string reason;
  };
  // A refusal that surely did not arrive expires the request; one that may have arrived cancels
  // it. The run fails in both cases, so each needs a run of its own.
  for (const Case& c :
       {Case{PeerChannel::Failure::kNotDelivered, ResolutionExpired, "delivery_failed"},
        Case{PeerChannel::Failure::kUncertain, ResolutionCancelled, "delivery_uncertain"}}) {
    auto peer = std::make_shared<PeerChannel>();
    auto run = ReadyRun(peer);
    auto obs = run->Observations();
    OpenTurn(*run, "t1");
    // Holds a second request, so that the failing run has something left to close.
    Feed(*run, CanUse("b1", "Bash", {{"command", "ls"}}));
    ASSERT_EQ(Next(obs).Kind, KindHeld);
    // Applies to the next frame sent. Holding a request sends none, so the one that fails is the
    // refusal.
    peer->FailNext(c.failure);
    Feed(*run, CanUse("u1", "AskUserQuestion", {{"questions", json::array()}}));
    // The refused question is closed before the run fails, and under its own ID.
    Observation closed = Next(obs);
    EXPECT_EQ(closed.RequestID, "qu1");
    EXPECT_TRUE(closed.ClosedPrompt);
    EXPECT_EQ(closed.Resolution, c.resolution);
    EXPECT_EQ(closed.ClosedReason, c.reason);
    // Then the run fails, closing what it still held with the same reason.
    std::vector<Observation> end = Next(obs, 2);
    EXPECT_EQ(Kinds(end), (std::vector<ObservationKind>{KindRequestClosed, KindRuntimeFailed}));
    EXPECT_EQ(end[0].RequestID, "qb1");
    EXPECT_EQ(end[0].Resolution, c.resolution);
    EXPECT_EQ(end[0].ClosedReason, c.reason);
    // The text ends with the transport's own message; checking the start is enough for both kinds
    // of failure.
    EXPECT_TRUE(end[1].Error.starts_with("claude: question refusal delivery failed: launcher: "))
        << end[1].Error;
    EXPECT_EQ(end[1].TurnID, "t1");
  }
}

TEST_F(ControlRun, RepeatedRequestShownOnceAndReusedIdFailsTheRun) {
  OpenTurn(*run, "t1");
  const json input = {{"command", "ls"}, {"n", 1}};
  Feed(*run, CanUse("r1", "Bash", input));
  // The same ID with the same input is a repeat. The next two observations are r1 and r2, so it
  // raised no second prompt.
  Feed(*run, CanUse("r1", "Bash", input));
  Feed(*run, CanUse("r2", "Bash", {{"command", "pwd"}}));
  std::vector<Observation> held = Next(obs, 2);
  EXPECT_EQ(held[0].RequestID, "qr1");
  EXPECT_EQ(held[1].RequestID, "qr2");

  // r1 is still open and now arrives with another command. Showing it would let an answer meant
  // for "ls" apply to something else, so the run fails.
  Feed(*run, CanUse("r1", "Bash", {{"command", "rm -rf /"}}));
  std::vector<Observation> end = Next(obs, 3);
  // Both open requests are closed before the failure is reported.
  EXPECT_EQ(Kinds(end), (std::vector<ObservationKind>{KindRequestClosed, KindRequestClosed,
                                                      KindRuntimeFailed}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(end[i].Resolution, ResolutionCancelled);
    EXPECT_EQ(end[i].ClosedReason, "protocol_error");
  }
  EXPECT_EQ(end[2].Error, "claude: control request ID reused with different input");
  // Nothing more is taken once the run has failed.
  Feed(*run, CanUse("r3", "Bash", {{"command", "ls"}}));
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(run->ctx, "qr2", Choose("allow")); }, ErrNoOpenRequest));
  // No observation follows within the wait, so r3 was not shown.
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
}

TEST(ControlRunFailure, InvalidRequestsFailTheRun) {
  // The ID is missing in one line and empty in the other. Both read as empty, and a request
  // without an ID could not be answered.
  for (const json& line :
       {json{{"type", "control_request"},
             {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}}}},
        json{{"type", "control_request"},
             {"request_id", ""},
             {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}}}}}) {
    auto peer = std::make_shared<PeerChannel>();
    auto run = ReadyRun(peer);
    auto obs = run->Observations();
    Feed(*run, line);
    // Nothing was held, so the failure is the first thing reported.
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindRuntimeFailed);
    EXPECT_EQ(o.Error, "claude: invalid control request");
  }
}

TEST_F(ControlRun, AnswerDeliveryFailures) {
  OpenTurn(*run, "t1");
  Feed(*run, CanUse("r1", "Bash", {{"command", "ls"}}));
  ASSERT_EQ(Next(obs).Kind, KindHeld);

  // Not delivered: the failure is the caller's and the request may be answered again.
  peer->FailNext(PeerChannel::Failure::kNotDelivered);
  // The caller gets the error, and neither an observation nor a failure of the run follows from
  // it.
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(run->ctx, "qr1", Choose("allow")); }, ErrAnswerNotDelivered));
  peer->FailNext(PeerChannel::Failure::kUncertain);
  // Getting as far as the send again shows that the request was still open after the first
  // failure.
  std::exception_ptr e = base::Thrown([&] { run->Respond(run->ctx, "qr1", Choose("allow")); });
  EXPECT_TRUE(base::Is(e, ErrAnswerUncertain));
  // The new error keeps the cause's text, so the transport's reason is not lost to the caller.
  EXPECT_NE(base::TextOf(e).find("launcher: frame was cut short"), std::string::npos);
  std::vector<Observation> end = Next(obs, 2);
  EXPECT_EQ(Kinds(end), (std::vector<ObservationKind>{KindRequestClosed, KindRuntimeFailed}));
  // The open request is closed by the failing run, so no resolution is reported for it.
  EXPECT_EQ(end[0].ClosedReason, "delivery_uncertain");
  EXPECT_EQ(end[0].Resolution, ResolutionCancelled);
  EXPECT_EQ(end[1].Error, "claude: answer delivery is uncertain");
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(run->ctx, "qr1", Choose("allow")); }, ErrNoOpenRequest));
}

TEST_F(ControlRun, WithdrawnRequests) {
  OpenTurn(*run, "t1");
  Feed(*run, CanUse("r1", "Bash", {{"command", "a"}}));
  Feed(*run, CanUse("r2", "Bash", {{"command", "b"}}));
  Next(obs, 2);
  // An ID that was not asked about is ignored: the first closing read below is the one for r1.
  Feed(*run, json{{"type", "control_cancel_request"}, {"request_id", "nobody"}});
  Feed(*run, json{{"type", "control_cancel_request"}, {"request_id", "r1"}});
  {
    std::lock_guard lock(run->mu);
    // Set by hand to stand for an interrupt under way. The same kind of withdrawal then gets the
    // reason "interrupted".
    run->interrupting = "t1";
  }
  Feed(*run, json{{"type", "control_cancel_request"}, {"request_id", "r2"}});
  std::vector<Observation> closed = Next(obs, 2);
  EXPECT_EQ(Kinds(closed), (std::vector<ObservationKind>{KindRequestClosed, KindRequestClosed}));
  EXPECT_EQ(closed[0].RequestID, "qr1");
  EXPECT_EQ(closed[0].TurnID, "t1");
  EXPECT_EQ(closed[0].Resolution, ResolutionCancelled);
  EXPECT_EQ(closed[0].ClosedReason, "control_cancelled");
  EXPECT_EQ(closed[1].RequestID, "qr2");
  EXPECT_EQ(closed[1].ClosedReason, "interrupted");
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(run->ctx, "qr1", Choose("allow")); }, ErrNoOpenRequest));
}

TEST_F(ControlRun, BackgroundSubagentRequestsHaveNoTurn) {
  OpenTurn(*run, "t1");
  {
    std::lock_guard lock(run->mu);
    // "bg" is marked as a background agent and "fg" as an ordinary one; only the former takes its
    // request out of the turn.
    run->background.insert("bg");
    run->agents.insert("fg");
  }
  Feed(*run, CanUse("r1", "Bash", {{"command", "a"}}, {{"agent_id", "bg"}}));
  Feed(*run, CanUse("r2", "Bash", {{"command", "b"}}, {{"agent_id", "fg"}}));
  std::vector<Observation> held = Next(obs, 2);
  EXPECT_EQ(held[0].TurnID, "");
  EXPECT_EQ(held[0].Detail->Subagent, "bg");
  EXPECT_EQ(held[1].TurnID, "t1");

  // The turn ends; its request closes with it and the subagent's stays open.
  {
    std::lock_guard lock(run->mu);
    Observation end;
    end.Kind = KindTurnEnded;
    // Ends the turn directly, without a line from the program; the method expects the mutex to be
    // held.
    run->endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(end));
  }
  // Reads up to the ready notice. The closing of r2 comes somewhere before the last two items,
  // which must be the end of the turn and the notice.
  std::vector<Observation> ended = testing::Until(obs, KindReady);
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended[ended.size() - 2].Kind, KindTurnEnded);

  // Answered at the prompt: the run says again that it is ready; withdrawn likewise.
  EXPECT_EQ(Answer("qr1", Choose("allow")), "");
  // No turn is open any more, so settling the request is followed by a new ready notice.
  EXPECT_EQ(Kinds(Next(obs, 2)), (std::vector<ObservationKind>{KindResolved, KindReady}));
  // The turn is over, yet the background agent may still ask; its request is held like any other.
  Feed(*run, CanUse("r3", "Bash", {{"command", "c"}}, {{"agent_id", "bg"}}));
  EXPECT_EQ(Next(obs).Kind, KindHeld);
  Feed(*run, json{{"type", "control_cancel_request"}, {"request_id", "r3"}});
  std::vector<Observation> withdrawn = Next(obs, 2);
  EXPECT_EQ(Kinds(withdrawn), (std::vector<ObservationKind>{KindRequestClosed, KindReady}));
  EXPECT_EQ(withdrawn[0].ClosedReason, "control_cancelled");
}

TEST_F(ControlRun, FormsDialogsAndOtherRequestsRefused) {
  OpenTurn(*run, "t1");
  Feed(*run, Control("e1", {{"subtype", "elicitation"},
                            {"mcp_server_name", "srv"},
                            {"message", "Your name?"}}));
  // A form is refused with an error response, unlike an unsupported question, which gets a deny.
  EXPECT_EQ(peer->Take(), Refusal("e1", "quav does not show MCP forms"));
  Observation form = Next(obs);
  EXPECT_EQ(form.Kind, KindRequestClosed);
  EXPECT_EQ(form.TurnID, "t1");
  // Forms have the prefix "f" where tool requests have "q", so the two kinds do not share an ID.
  EXPECT_EQ(form.RequestID, "fe1");
  EXPECT_EQ(form.RequestKind, "form");
  EXPECT_EQ(form.Text, "Your name?");
  EXPECT_TRUE(form.Choices.empty());
  ASSERT_TRUE(form.Detail);
  // The detail names the tool server that asked for the form.
  EXPECT_EQ(form.Detail->Tool, "srv");
  EXPECT_EQ(form.Resolution, ResolutionCancelled);
  EXPECT_EQ(form.ClosedReason, "unsupported_form");
  EXPECT_TRUE(form.ClosedPrompt);

  // A dialog is refused and the turn interrupted, once.
  Feed(*run, Control("d1", {{"subtype", "request_user_dialog"}}));
  EXPECT_EQ(peer->Take(), Refusal("d1", "quav shows no dialogs"));
  // The interrupt is the run's own request, with an ID it made itself, and it follows the refusal.
  EXPECT_EQ(
      peer->Take(),
      R"({"type":"control_request","request_id":"quav-1","request":{"subtype":"interrupt"}})");
  Observation warned = Next(obs);
  EXPECT_EQ(warned.Kind, KindWarning);
  EXPECT_EQ(warned.TurnID, "t1");
  EXPECT_EQ(warned.Text, "claude asked for a dialog quav cannot show; its turn was stopped.");
  {
    std::lock_guard lock(run->mu);
    // The mark is set once the interrupt has been sent; it is what keeps the next dialog from
    // sending another.
    EXPECT_EQ(run->interrupting, "t1");
  }
  Feed(*run, Control("d2", {{"subtype", "request_user_dialog"}}));
  EXPECT_EQ(peer->Take(), Refusal("d2", "quav shows no dialogs"));
  // The host is still warned about the second dialog, although no interrupt goes with it.
  EXPECT_EQ(Next(obs).Kind, KindWarning);

  // The next line is the refusal of this request: no second interrupt went out.
  Feed(*run, Control("o1", {{"subtype", "hook_callback"}}));
  // The peer's frames are read in order, so a second interrupt would have turned up here instead.
  EXPECT_EQ(peer->Take(), Refusal("o1", "quav does not handle hook_callback"));
  Observation other = Next(obs);
  EXPECT_EQ(other.Kind, KindWarning);
  EXPECT_EQ(other.Text, "claude sent a control request quav does not handle: hook_callback");
  // The interrupt's answer finds its waiter gone quietly.
  Feed(*run, std::string_view(Success("quav-1", "{}")));
}

TEST_F(ControlRun, RefusalNotSentFailsTheRun) {
  OpenTurn(*run, "t1");
  // The frame that fails is the refusal of the form, the only one this test causes.
  peer->FailNext(PeerChannel::Failure::kNotDelivered);
  Feed(*run, Control("e1", {{"subtype", "elicitation"}, {"message", "?"}}));
  Observation o = Next(obs);
  // The failure comes first: a form whose refusal was not sent is not reported as closed.
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "claude: control refusal delivery failed: launcher: frame was not delivered");
  EXPECT_EQ(o.TurnID, "t1");
  // Nothing may follow the failure either, so the form's closing does not arrive late.
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(testing::kWait)));
}

}  // namespace
}  // namespace quav::session::harness::claude
