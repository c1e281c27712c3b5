// Question groups of asynchronous agent messages: which groups the answer form holds, how a
// group is answered or set aside, and the text of the turn that answers it.
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

// An answer that picks one option; Other stays unset, so asyncReply takes the first choice.
harness::QuestionAnswer Chose(std::string label) {
  harness::QuestionAnswer a;
  a.Choices = {std::move(label)};
  return a;
}

// An answer in free text, which asyncReply trims before quoting it under the question.
harness::QuestionAnswer Wrote(std::string other) {
  harness::QuestionAnswer a;
  a.Other = std::move(other);
  return a;
}

// The tests reach into the run directly: they hold run->mu around the Locked methods and the
// fields, and release it before Respond, because answerAsync takes the same lock.
class AsyncTest : public ::testing::Test {
 protected:
  // Turn t1 on the main thread, bound to the program's n1 and running.
  void SetUp() override {
    turn = testing::Running(*run, "t1", "n1");
    std::lock_guard lock(run->mu);
    run->turns = 1;
  }
  std::vector<Observation> Hold(std::vector<AskedItem> asked) {
    std::lock_guard lock(run->mu);
    // Replaces what the turn asked before, so each call judges just the messages it is given.
    turn->asked = std::move(asked);
    return run->holdAsyncLocked(turn);
  }
  // Holds the group "am1" of two questions and leaves the run at its prompt.
  void HoldTwo() {
    // Q1 offers two options and Q2 none, so one group covers both a chosen and a written answer.
    std::vector<Observation> held = Hold({{"m1", {{"Q1", {"A", "B"}}, {"Q2", {}}}}});
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].Kind, KindHeld);
    std::lock_guard lock(run->mu);
    // The turn is ended by hand, not through finishTurnLocked, so obs holds no KindTurnEnded or
    // KindReady that the tests would have to skip first.
    run->active.reset();
    turn->ended = true;
  }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, nullptr, false);
  Receiver<Observation> obs = run->Observations();
  std::shared_ptr<RootTurn> turn;
};

TEST_F(AsyncTest, TheAnswerFormHoldsUpToFourDistinctQuestions) {
  // Each row meets or breaks one rule of holdAsyncLocked. The limit of four counts over all
  // messages of the turn, so five questions fail whether they come in one message or three. Titles
  // and options are compared trimmed, which makes " Same\n" repeat "Same". Options are compared
  // within their own question, so two questions may both offer "A".
  const struct {
    const char* name;
    std::vector<AskedItem> asked;
    size_t held;  // the questions held; 0 for the warning
    int count;    // the count the warning gives
  } cases[] = {
      {"two messages of two",
       {{"m1", {{"Q1", {"A", "B"}}, {"Q2", {}}}}, {"m2", {{"Q3", {"C"}}, {"Q4", {"D", "E"}}}}},
       4,
       0},
      {"a fifth question in a third message",
       {{"m1", {{"Q1", {}}, {"Q2", {}}}}, {"m2", {{"Q3", {}}, {"Q4", {}}}}, {"m3", {{"Q5", {}}}}},
       0,
       5},
      {"five in one message",
       {{"m1", {{"1", {}}, {"2", {}}, {"3", {}}, {"4", {}}, {"5", {}}}}},
       0,
       5},
      {"a repeated question", {{"m1", {{"Same", {}}}}, {"m2", {{" Same\n", {"A"}}}}}, 0, 2},
      {"a blank title", {{"m1", {{"Q1", {}}, {" \t", {"A"}}}}}, 0, 2},
      {"equal options", {{"m1", {{"Q1", {"A", " A "}}}}}, 0, 1},
      {"a blank option", {{"m1", {{"Q1", {"A", ""}}}}}, 0, 1},
      {"one question without options", {{"m1", {{" Free? ", {}}}}}, 1, 0},
      {"the same option in two questions", {{"m1", {{"Q1", {"A"}}, {"Q2", {"A"}}}}}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(run->mu);
      // Rows reuse the id "am1". Without this, a group held by an earlier row would still be open
      // when a warning row checks that none is.
      run->asks.clear();
    }
    std::vector<Observation> got = Hold(c.asked);
    ASSERT_EQ(got.size(), 1u);
    const Observation& o = got[0];
    if (c.held == 0) {
      EXPECT_EQ(o.Kind, KindWarning);
      EXPECT_EQ(o.TurnID, "t1");
      EXPECT_EQ(o.Text, "codex asked " + std::to_string(c.count) +
                            " questions that quav's answer form cannot hold; reply in a message.");
      // A warning registers nothing, so there is no group left to answer.
      EXPECT_FALSE(testing::Open(*run, "am1"));
      continue;
    }
    EXPECT_EQ(o.Kind, KindHeld);
    // Unlike the warning, a held group names no turn.
    EXPECT_EQ(o.TurnID, "");
    EXPECT_EQ(o.RequestID, "am1");
    EXPECT_EQ(o.RequestKind, "question");
    EXPECT_TRUE(o.Choices.empty());
    ASSERT_EQ(o.Questions.size(), c.held);
    // A single question is its own heading, spaces included; larger groups get the fixed sentence.
    EXPECT_EQ(o.Text, c.held == 1 ? " Free? " : "Answer these questions");
    // Held to the end of the loop body, because p refers into run->asks.
    std::lock_guard lock(run->mu);
    ASSERT_EQ(run->asks.count("am1"), 1u);
    const Pending& p = run->asks["am1"];
    EXPECT_EQ(p.method, kAsyncMethod);
    EXPECT_EQ(p.thread, testing::kThread);
    // holdAsyncLocked sets no id: the answer goes out as a new turn, not as a reply to a request
    // of the program.
    EXPECT_TRUE(p.id.is_null());
    EXPECT_EQ(p.asked, o.Questions);
  }
  // The questions as the form shows them: untrimmed, single choice, free text allowed.
  std::vector<Observation> got = Hold({{"m1", {{"Q1 ", {"A", "B "}}}}, {"m2", {{"Q2", {}}}}});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Questions.size(), 2u);
  const harness::Question& q = got[0].Questions[0];
  EXPECT_EQ(q.Question, "Q1 ");
  EXPECT_EQ(q.Header, "");
  EXPECT_FALSE(q.MultiSelect);
  EXPECT_TRUE(q.AllowOther);
  ASSERT_EQ(q.Options.size(), 2u);
  EXPECT_EQ(q.Options[1].Label, "B ");
  EXPECT_EQ(q.Options[1].Description, "");

  // A turn that asked nothing gives no observation at all, not even a warning.
  EXPECT_TRUE(Hold({}).empty());
}

TEST_F(AsyncTest, OnlyATurnThatEndsNormallyHoldsItsQuestions) {
  Observation ended;
  ended.Kind = KindTurnEnded;
  {
    std::lock_guard lock(run->mu);
    turn->asked = {{"m1", {{"Q1", {"A"}}}}};
    // Here the group comes from the real end of a turn, not from the Hold helper.
    run->finishTurnLocked(turn, ended);
  }
  // The group comes after the turn's end and KindReady, so the person is already at the prompt
  // when it appears.
  std::vector<Observation> got = testing::Next(obs, 3);
  EXPECT_EQ(testing::Kinds(got),
            (std::vector<ObservationKind>{KindTurnEnded, KindReady, KindHeld}));
  EXPECT_EQ(got[2].RequestID, "am1");

  // A failed turn holds nothing, and its end leaves the earlier group open.
  auto failed_turn = std::make_shared<RootTurn>();
  failed_turn->id = "t2";
  failed_turn->asked = {{"m2", {{"Q2", {}}}}};
  Observation failed;
  failed.Kind = KindTurnFailed;
  {
    std::lock_guard lock(run->mu);
    run->active = failed_turn;
    run->finishTurnLocked(failed_turn, failed);
  }
  // Mark shows up as a KindNotice. Since it directly follows KindReady below, no KindHeld was
  // emitted for the failed turn.
  testing::Mark(*run);
  EXPECT_EQ(testing::Kinds(testing::Next(obs, 3)),
            (std::vector<ObservationKind>{KindTurnFailed, KindReady, KindNotice}));
  EXPECT_TRUE(testing::Open(*run, "am1"));
  EXPECT_FALSE(testing::Open(*run, "am2"));
}

TEST_F(AsyncTest, AnAnswerThatCannotBeSentLeavesTheGroupOpen) {
  HoldTwo();
  // No group has this id, and the group that is open does not take the answer in its place.
  EXPECT_TRUE(base::Throws([&] { run->Respond(base::Context(), "am9", {}); }, ErrNoOpenRequest));

  harness::Answer missing;
  missing.Answers["Q1"] = Chose("A");
  // An answer to a question outside the group does not make up for the missing one: the error
  // names Q2.
  missing.Answers["Q3"] = Wrote("not asked");
  std::exception_ptr e = base::Thrown([&] { run->Respond(base::Context(), "am1", missing); });
  EXPECT_TRUE(base::Is(e, ErrAnswerNotDelivered));
  EXPECT_EQ(base::TextOf(e), "adapter: answer frame was not delivered: missing answer for \"Q2\"");
  // Validation runs before the group is taken out of asks, so a corrected answer can still follow.
  EXPECT_TRUE(testing::Open(*run, "am1"));

  harness::Answer whole;
  whole.Answers["Q1"] = Chose("A");
  whole.Answers["Q2"] = Wrote("because");
  {
    std::lock_guard lock(run->mu);
    // An empty turn is enough, since answerAsync looks only at whether active is set.
    run->active = std::make_shared<RootTurn>();
  }
  // The answers are complete this time, so validation passes and the running turn is what refuses
  // them.
  e = base::Thrown([&] { run->Respond(base::Context(), "am1", whole); });
  EXPECT_TRUE(base::Is(e, ErrAnswerNotDelivered));
  EXPECT_EQ(base::TextOf(e),
            "adapter: answer frame was not delivered: codex is working; answer once its turn ends");
  EXPECT_TRUE(testing::Open(*run, "am1"));

  // Another turn start is still awaited: the answer turn is refused and the group put back.
  {
    std::lock_guard lock(run->mu);
    run->active.reset();
    // With active empty, answerAsync passes its own checks, takes the group out and calls
    // startSaying. The refusal comes from there, which exercises the path that puts the group
    // back.
    run->unconfirmed = UnconfirmedStart{turn, 1, run->clockRef().Steady() + base::kHour};
  }
  e = base::Thrown([&] { run->Respond(base::Context(), "am1", whole); });
  EXPECT_TRUE(base::Is(e, ErrAnswerNotDelivered));
  // The joined error keeps its cause, so callers can match either one.
  EXPECT_TRUE(base::Is(e, ErrNotAtPrompt));
  EXPECT_TRUE(testing::Open(*run, "am1"));
  // The first observation is the mark's own notice, so none of the refused answers above emitted
  // anything.
  testing::Mark(*run);
  EXPECT_EQ(testing::Next(obs).Kind, KindNotice);
  // Nothing was written: the next line is one of the test's own.
  run->write(base::Context(), Json::parse(R"({"method":"mark"})"));
  peer->TakeRequest("mark");
}

TEST_F(AsyncTest, ClarifyClosesTheGroup) {
  HoldTwo();
  harness::Answer clarify;
  // Answers stays empty: Clarify is handled before validation, so no question needs an answer.
  clarify.Clarify = true;
  run->Respond(base::Context(), "am1", clarify);
  std::vector<Observation> got = testing::Next(obs, 2);
  EXPECT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindRequestClosed, KindReady}));
  EXPECT_EQ(got[0].RequestID, "am1");
  EXPECT_EQ(got[0].TurnID, "");
  EXPECT_EQ(got[0].Resolution, ResolutionCancelled);
  EXPECT_EQ(got[0].ClosedReason, "clarify");
  EXPECT_FALSE(testing::Open(*run, "am1"));
  // The group left asks with the first call, so closing it again finds no open request.
  EXPECT_TRUE(
      base::Throws([&] { run->Respond(base::Context(), "am1", clarify); }, ErrNoOpenRequest));

  // While a turn runs the person cannot write yet: no KindReady.
  HoldTwo();
  {
    std::lock_guard lock(run->mu);
    // HoldTwo cleared active, so a turn is put back to stand for one that began while the group
    // was open.
    run->active = std::make_shared<RootTurn>();
  }
  run->Respond(base::Context(), "am1", clarify);
  // The notice right behind KindRequestClosed shows that no KindReady came between them.
  testing::Mark(*run);
  EXPECT_EQ(testing::Kinds(testing::Next(obs, 2)),
            (std::vector<ObservationKind>{KindRequestClosed, KindNotice}));
}

TEST_F(AsyncTest, AnAnswerAtThePromptStartsTheAnswerTurn) {
  HoldTwo();
  harness::Answer answer;
  answer.Answers["Q1"] = Chose("B");
  answer.Answers["Q2"] = Wrote("  free text ");
  run->Respond(base::Context(), "am1", answer);

  // The answer reaches the program as an ordinary turn/start on the main thread, with both
  // questions joined into one text input.
  Json start = peer->TakeRequest("turn/start");
  EXPECT_EQ(start["params"]["threadId"], std::string(testing::kThread));
  EXPECT_EQ(start["params"]["input"],
            Json::parse(R"([{"type":"text","text":"> Q1\n\nB\n\n> Q2\n\nfree text"}])"));
  // The opened turn and the person's message come from starting the turn; KindResolved follows
  // once that has succeeded.
  std::vector<Observation> got = testing::Next(obs, 3);
  EXPECT_EQ(testing::Kinds(got),
            (std::vector<ObservationKind>{KindTurnOpened, KindMessage, KindResolved}));
  EXPECT_EQ(got[0].Source, SourcePerson);
  EXPECT_EQ(got[1].Author, AuthorPerson);
  EXPECT_EQ(got[1].Text, "> Q1\n\nB\n\n> Q2\n\nfree text");
  EXPECT_EQ(got[2].RequestID, "am1");
  EXPECT_EQ(got[2].TurnID, "");
  // The resolved answers are kept as given, with "  free text " still untrimmed; trimming applies
  // to the text of the turn alone.
  EXPECT_EQ(got[2].Answers, answer.Answers);
  EXPECT_FALSE(testing::Open(*run, "am1"));
}

// Sets the text alone, as asyncReply reads nothing else of a question.
harness::Question Asked(std::string text) {
  harness::Question q;
  q.Question = std::move(text);
  return q;
}

TEST(AsyncReplyTest, EachQuestionIsQuotedWithItsAnswer) {
  harness::Answers answers;
  answers["Q1"] = Chose("B");
  answers["Q2"] = Wrote("  free text \n");
  answers["Q3"] = Chose("A");
  // Q3 now has both a choice and free text, and the free text wins: the reply shows "mine", not
  // "A".
  answers["Q3"].Other = " mine";
  // Q4 has no entry in answers, so its quote is followed by an empty answer and the text ends in
  // two line breaks.
  EXPECT_EQ(asyncReply({Asked("Q1"), Asked("Q2"), Asked("Q3"), Asked("Q4")}, answers),
            "> Q1\n\nB\n\n> Q2\n\nfree text\n\n> Q3\n\nmine\n\n> Q4\n\n");

  // The "\r\n" turns into two spaces and the last "\n" into one. That trailing space stays, since
  // the quoted question is not trimmed.
  EXPECT_EQ(asyncReply({Asked("two\r\nlines\n")}, {}), "> two  lines \n\n");

  // Cut at 512 bytes, or before a character that would be split.
  const struct {
    std::string text;
    // The bytes of text expected in the quote. For 510 letters and a three-byte character, bytes
    // 511 and 512 are continuation bytes, so the cut steps back from 512 to 510. A text of exactly
    // 512 bytes is not cut.
    size_t quoted;
  } cuts[] = {
      {std::string(600, 'a'), 512},
      {std::string(512, 'a'), 512},
      {std::string(510, 'a') + "\xC3\xA9" + "tail", 512},   // é ends at 512
      {std::string(511, 'a') + "\xC3\xA9" + "tail", 511},   // é would be split
      {std::string(509, 'a') + "\xE2\x82\xAC" + "x", 512},  // € ends at 512
      {std::string(510, 'a') + "\xE2\x82\xAC" + "x", 510},
      {std::string(511, 'a') + "\xF0\x9F\x98\x80", 511},  // a 4-byte character
  };
  for (const auto& c : cuts) {
    // Names the failing row by its length in bytes, as the rows have no names.
    SCOPED_TRACE(c.text.size());
    std::string got = asyncReply({Asked(c.text)}, {});
    EXPECT_EQ(got, "> " + c.text.substr(0, c.quoted) + "\n\n");
  }
}

}  // namespace
}  // namespace quav::session::harness::codex
