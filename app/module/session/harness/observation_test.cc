/*
 * Checks the observation record and the helpers that read it: kind numbers and names, zero values,
 * the boxed records, and the readings of fields an adapter left unset. Several tests walk a table
 * of inputs and expected results, with edge rows just outside the valid numbers. The JSON tests
 * compare the exact text written and then parse it back, so both directions must agree. The tests
 * share no state.
 */
#include "app/module/session/harness/observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "app/module/session/model/model.h"
#include "base/error.h"
#include "base/error_testing.h"

namespace quav::session::harness {
namespace {

// Both the number and the name are written out by hand, so a constant that is inserted or
// renumbered fails here even where the code still compiles.
TEST(ObservationKindTest, NumbersAndNames) {
  struct Case {
    ObservationKind kind;
    int number;
    const char* name;
  } cases[] = {
      {KindReady, 1, "KindReady"},
      {KindTurnOpened, 2, "KindTurnOpened"},
      {KindMessage, 3, "KindMessage"},
      {KindHeld, 4, "KindHeld"},
      {KindResolved, 5, "KindResolved"},
      {KindTurnEnded, 6, "KindTurnEnded"},
      {KindTurnFailed, 7, "KindTurnFailed"},
      {KindConversation, 8, "KindConversation"},
      {KindContext, 9, "KindContext"},
      {KindInjection, 10, "KindInjection"},
      {KindNotice, 11, "KindNotice"},
      {KindRequestClosed, 12, "KindRequestClosed"},
      {KindRuntimeFailed, 13, "KindRuntimeFailed"},
      {KindCommandResult, 14, "KindCommandResult"},
      {KindActivity, 15, "KindActivity"},
      {KindWarning, 16, "KindWarning"},
      {KindSettings, 17, "KindSettings"},
      {KindGoal, 18, "KindGoal"},
      {KindCompaction, 19, "KindCompaction"},
      {KindSubagent, 20, "KindSubagent"},
      {KindRefusal, 21, "KindRefusal"},
      {KindCommands, 22, "KindCommands"},
      {KindConversationArchived, 23, "KindConversationArchived"},
      {KindJoined, 24, "KindJoined"},
      {KindJoinDropped, 25, "KindJoinDropped"},
      {KindBackground, 26, "KindBackground"},
      {KindTool, 27, "KindTool"},
      {KindFolder, 28, "KindFolder"},
      {KindTitle, 29, "KindTitle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), c.number) << c.name;
    EXPECT_EQ(KindName(c.kind), c.name);
  }
  // No kind has the number 0, and 30 is the first past the last kind, so both take the fallback
  // form. A new kind numbered 30 needs a row above and a higher number here.
  EXPECT_EQ(KindName(ObservationKind{}), "Kind(0)");
  EXPECT_EQ(KindName(static_cast<ObservationKind>(30)), "Kind(30)");
}

TEST(ObservationTest, ZeroValuesAreTheUnsetOnes) {
  Observation o;
  EXPECT_EQ(o.Seq, 0);
  EXPECT_EQ(static_cast<int>(o.Kind), 0);
  EXPECT_EQ(o.At, base::Time{});
  EXPECT_EQ(o.Author, AuthorAgent);
  EXPECT_EQ(o.Resolution, ResolutionAnswered);
  EXPECT_EQ(o.Source, SourcePerson);
  EXPECT_EQ(o.End, EndUnset);
  EXPECT_EQ(o.Activity, ActivityNone);
  EXPECT_EQ(static_cast<int>(o.Compaction), 0);
  EXPECT_FALSE(o.Detail || o.Goal || o.Subagent || o.Tool || o.Usage);
  EXPECT_EQ(o, Observation{});
  Observation p;
  p.Tool.emplace().ID = "t1";
  EXPECT_NE(o, p);
}

// A boxed record behaves as the optional it stands for: copies are deep, moves leave it empty,
// it compares with records, optionals and nullopt, and converts both ways.
TEST(ObservationTest, BoxedRecordsActAsOptionals) {
  Observation a;
  EXPECT_FALSE(a.Goal);
  EXPECT_EQ(a.Goal, std::nullopt);
  Goal g;
  g.Objective = "ship";
  a.Goal = g;
  Observation b = a;
  b.Goal->Objective = "wait";
  EXPECT_EQ(a.Goal->Objective, "ship") << "a copy is its own";
  EXPECT_NE(a, b);
  // Assigning box to box builds a new record from the source in place of "wait"; equality goes by
  // content, so a and b match again though their pointers differ.
  b.Goal = a.Goal;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Goal, g);
  EXPECT_EQ(a.Goal, std::optional<Goal>(g));
  EXPECT_NE(a.Goal, std::optional<Goal>());
  std::optional<Goal> out = a.Goal;
  EXPECT_EQ(out, g);
  a.Goal = std::optional<Goal>();
  EXPECT_FALSE(a.Goal.has_value());
  EXPECT_EQ(a.Goal.value_or(g).Objective, "ship");
  EXPECT_THROW(a.Goal.value(), std::bad_optional_access);
  // b still owns its copy although a.Goal was emptied; the move hands over the pointer, so no Goal
  // is copied.
  Observation c = std::move(b);
  EXPECT_EQ(c.Goal, g);
  c.Tool.emplace().Name = "Bash";
  EXPECT_EQ(c.Tool->Name, "Bash");
  c.Tool.reset();
  EXPECT_EQ(c.Tool, std::nullopt);
}

TEST(ObservationTest, EndReasonOfATurn) {
  struct Case {
    ObservationKind kind;
    int end;
    std::string error;
    EndReason want;
  } cases[] = {
      {KindTurnEnded, 0, "", EndCompleted},
      {KindTurnEnded, 11, "", EndCompleted},
      {KindTurnEnded, -1, "", EndCompleted},
      {KindTurnEnded, EndLimited, "", EndLimited},
      {KindTurnFailed, 0, "", EndOther},
      {KindTurnFailed, 0, "interrupted", EndStopped},
      {KindTurnFailed, 0, "interrupted ", EndOther},
      {KindTurnFailed, 0, "Interrupted", EndOther},
      {KindTurnFailed, 12, "interrupted", EndStopped},
      {KindTurnFailed, EndContextFull, "interrupted", EndContextFull},
      {KindTurnFailed, EndOther, "boom", EndOther},
  };
  for (const auto& c : cases) {
    Observation o;
    o.Kind = c.kind;
    o.End = static_cast<EndReason>(c.end);
    o.Error = c.error;
    EXPECT_EQ(TurnEnd(o), c.want) << KindName(c.kind) << " " << c.end << " " << c.error;
  }
}

TEST(ObservationTest, RequestKindAndClosure) {
  Observation o;
  EXPECT_EQ(RequestKindOf(o), "question");
  o.RequestKind = "permission";
  EXPECT_EQ(RequestKindOf(o), "permission");

  o.Kind = KindRequestClosed;
  for (int r : {1, 2}) {
    o.Resolution = static_cast<Resolution>(r);
    EXPECT_NO_THROW(CheckClosure(o));
  }
  // 0 is ResolutionAnswered, the field's default, so a closure whose Resolution was never set is
  // refused along with the numbers outside the enum.
  for (int r : {0, 3, -1}) {
    o.Resolution = static_cast<Resolution>(r);
    try {
      CheckClosure(o);
      ADD_FAILURE() << r;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.text(), "invalid unanswered closure state");
    }
  }
}

TEST(ObservationTest, SessionModelNumbers) {
  // The expected values are the model's own enumerators, so a change to either numbering shows up
  // here. The two count differently: SourceAgent is 3 here and goes to the model's kHarness, and
  // the number 4, which no TurnSource has, gives kUnknown.
  const std::pair<TurnSource, model::TurnSource> sources[] = {
      {SourcePerson, model::TurnSource::kPerson},
      {SourceHost, model::TurnSource::kHost},
      {SourceGoal, model::TurnSource::kGoal},
      {SourceAgent, model::TurnSource::kHarness},
      {static_cast<TurnSource>(4), model::TurnSource::kUnknown},
      {static_cast<TurnSource>(-1), model::TurnSource::kUnknown},
  };
  for (const auto& [source, want] : sources) {
    EXPECT_EQ(ModelTurnSource(source), static_cast<int>(want)) << source;
  }
  // No fixed offset links the two enums: compacting goes from 3 to 4 but checking the goal from 4
  // to 6, so a cast or an addition cannot replace ModelActivity.
  const std::pair<Activity, model::RuntimeActivity> activities[] = {
      {ActivityNone, model::RuntimeActivity::kUnset},
      {ActivityRetrying, model::RuntimeActivity::kRetrying},
      {ActivityWaitingNetwork, model::RuntimeActivity::kWaitingNetwork},
      {ActivityCompacting, model::RuntimeActivity::kCompacting},
      {ActivityCheckingGoal, model::RuntimeActivity::kCheckingGoal},
      {static_cast<Activity>(5), model::RuntimeActivity::kUnset},
      {static_cast<Activity>(-1), model::RuntimeActivity::kUnset},
  };
  for (const auto& [activity, want] : activities) {
    EXPECT_EQ(ModelActivity(activity), static_cast<int>(want)) << activity;
  }
}

TEST(QuestionJSONTest, WireFormAndRoundTrip) {
  // The first question covers escaped quotes and the optional key: "red" has an empty preview,
  // which is not written and reads back as empty, while an empty description is written.
  std::vector<Question> qs = {
      {"Which \"colour\"?", "Colour", {{"red", "warm", ""}, {"blue", "", "#00f"}}, true, false},
      {"Why?", "", {}, false, true},
  };
  std::string text = QuestionsJSON(qs);
  EXPECT_EQ(
      text,
      R"([{"allow_other":false,"header":"Colour","multi_select":true,"options":[)"
      R"({"description":"warm","label":"red"},)"
      R"({"description":"","label":"blue","preview":"#00f"}],"question":"Which \"colour\"?"},)"
      R"({"allow_other":true,"header":"","multi_select":false,"options":[],"question":"Why?"}])");
  EXPECT_EQ(ParseQuestions(text), qs);
  EXPECT_EQ(QuestionsJSON({}), "[]");
  EXPECT_TRUE(ParseQuestions("null").empty());
}

TEST(QuestionJSONTest, AnswersWireFormAndRoundTrip) {
  // An Other that is present but empty must survive the trip: it is written as an empty string,
  // while an absent one has no key. The map sorts by question text, so the entry given last here
  // comes out first.
  Answers a = {
      {"Which?", {{"red", "blue"}, std::nullopt}},
      {"Why?", {{}, "because"}},
      {"Empty other?", {{"x"}, ""}},
  };
  std::string text = AnswersJSON(a);
  EXPECT_EQ(text, R"({"Empty other?":{"choices":["x"],"other":""},)"
                  R"("Which?":{"choices":["red","blue"]},)"
                  R"("Why?":{"choices":[],"other":"because"}})");
  EXPECT_EQ(ParseAnswers(text), a);
  // An absent other stays absent; a null choices list reads as empty.
  Answers b = ParseAnswers(R"({"q":{"choices":null}})");
  // Stops the test on a wrong size, since b["q"] would insert an empty answer for a missing key
  // and the two checks below would then pass.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b["q"].Choices.empty());
  EXPECT_FALSE(b["q"].Other.has_value());
}

TEST(QuestionJSONTest, BadShapesAreRefused) {
  // Each refusal says what is wrong with the shape.
  struct Case {
    const char* json;
    const char* says;
  };
  // The parse error rows hold just the start of the JSON library's message. The others show that
  // values are not converted (3 is no string, "yes" no boolean) and that a wrong element is named
  // by itself, as "question" or "question option".
  const Case bad_questions[] = {
      {"", "questions: [json.exception.parse_error"},
      {"{", "questions: [json.exception.parse_error"},
      {"{}", "questions: not a list"},
      {"[1]", "question: not an object"},
      {R"([{"question":3}])", "questions: question is not a string"},
      {R"([{"options":{}}])", "questions: options is not a list"},
      {R"([{"options":[{"label":true}]}])", "questions: label is not a string"},
      {R"([{"multi_select":"yes"}])", "questions: multi_select is not true or false"},
      {R"([{"options":[2]}])", "question option: not an object"},
  };
  for (const Case& c : bad_questions) {
    EXPECT_TRUE(base::ThrowsText([&] { ParseQuestions(c.json); }, c.says)) << c.json;
  }
  const Case bad_answers[] = {
      {"[]", "answers: not an object"},
      {R"({"q":1})", "answer: not an object"},
      {R"({"q":{"choices":"a"}})", "answers: choices is not a list"},
      {R"({"q":{"choices":[1]}})", "answers: choices holds a non-string"},
      {R"({"q":{"other":5}})", "answers: other is not a string"},
  };
  for (const Case& c : bad_answers) {
    EXPECT_TRUE(base::ThrowsText([&] { ParseAnswers(c.json); }, c.says)) << c.json;
  }
}

}  // namespace
}  // namespace quav::session::harness
