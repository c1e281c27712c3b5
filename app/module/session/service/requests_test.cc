// Held requests: the conversions between the harness's questions and answers and the stored
// ones, the request observations applied in a batch, readiness, the end of a turn, the listing.
#include "app/module/session/service/requests.h"

#include "app/module/session/service/requests_testing.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

// Every question offers the same three options A, B and C, so a test can name "X" or "Z" as a
// choice that is no option. Descriptions and previews stay empty.
model::Question Q(const std::string& id, const std::string& text, bool multi = false,
                  bool other = false) {
  model::Question q;
  q.ID = id;
  q.Question = text;
  q.Options = {{"A", "", ""}, {"B", "", ""}, {"C", "", ""}};
  q.MultiSelect = multi;
  q.AllowOther = other;
  return q;
}

// Leaving `other` out means that no free text was given; A({}, "mine") is an answer of free text
// alone.
harness::QuestionAnswer A(std::vector<std::string> choices,
                          std::optional<std::string> other = std::nullopt) {
  return harness::QuestionAnswer{std::move(choices), std::move(other)};
}

// Repeats whole units, not bytes: "é" takes two bytes in UTF-8, so 65536 repeats make 131072 bytes
// but 65536 code points.
std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The stored ids come from the position, counted from one: index 0 becomes "q1" and index 2
// becomes "q3". The harness's questions set no id of their own here, and later answers refer to
// these ids through QuestionID.
TEST(GroupAnswersTest, StoredQuestionsAreNumberedInOrder) {
  EXPECT_TRUE(StoredQuestions({}).empty());
  std::vector<harness::Question> asked(3);
  for (size_t i = 0; i < asked.size(); ++i) asked[i].Question = fmt::format("question {}", i);
  asked[1].Header = "h";
  asked[1].Options = {{"yes", "go on", "preview"}};
  asked[2].MultiSelect = true;
  asked[2].AllowOther = true;
  std::vector<model::Question> stored = StoredQuestions(asked);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].ID, "q1");
  EXPECT_EQ(stored[1].ID, "q2");
  EXPECT_EQ(stored[2].ID, "q3");
  EXPECT_EQ(stored[1].Question, "question 1");
  EXPECT_EQ(stored[1].Header, "h");
  ASSERT_EQ(stored[1].Options.size(), 1u);
  EXPECT_EQ(stored[1].Options[0].Label, "yes");
  EXPECT_EQ(stored[1].Options[0].Description, "go on");
  EXPECT_EQ(stored[1].Options[0].Preview, "preview");
  EXPECT_TRUE(stored[2].MultiSelect);
  EXPECT_TRUE(stored[2].AllowOther);
}

// ValidateGroupAnswers reports by throwing, so each row names either a part of the failure's text
// or an empty string for a set of answers that must pass.
TEST(GroupAnswersTest, Validation) {
  struct Case {
    const char* name;
    std::vector<model::Question> questions;
    harness::Answers answers;
    std::string error;  // a part of the failure's text; empty for none
  };
  // Answers are looked up by question text while the stored ones go by id, so texts and ids must
  // both be unique and an id must not be empty. With no answers for one question the count is
  // already wrong; one answer under "Else" has the right count and fails on the missing "Pick"
  // instead. The last two rows stand on either side of the limit: 65536 two-byte characters pass
  // and 65537 fail, which shows that code points are counted, not bytes.
  const std::vector<Case> cases = {
      {"one choice", {Q("q1", "Pick")}, {{"Pick", A({"B"})}}, ""},
      {"two questions, one text",
       {Q("q1", "Pick"), Q("q2", "Pick")},
       {{"Pick", A({"A"})}},
       "invalid stored question identity"},
      {"two questions, one id",
       {Q("q1", "Pick"), Q("q1", "Other")},
       {{"Pick", A({"A"})}, {"Other", A({"A"})}},
       "invalid stored question identity"},
      {"a question without id",
       {Q("", "Pick")},
       {{"Pick", A({"A"})}},
       "invalid stored question identity"},
      {"no answer", {Q("q1", "Pick")}, {}, "answer every question exactly once"},
      {"an answer to another question",
       {Q("q1", "Pick")},
       {{"Else", A({"A"})}},
       "missing answer for \"Pick\""},
      {"two choices of a single-select",
       {Q("q1", "Pick")},
       {{"Pick", A({"A", "B"})}},
       "invalid number of selections for \"Pick\""},
      {"a choice that is no option",
       {Q("q1", "Pick")},
       {{"Pick", A({"X"})}},
       "invalid selection \"X\" for \"Pick\""},
      {"a free text where none is allowed",
       {Q("q1", "Pick")},
       {{"Pick", A({}, "mine")}},
       "invalid Other answer for \"Pick\""},
      {"a free text of 65536 code points",
       {Q("q1", "Pick", false, true)},
       {{"Pick", A({}, Repeat("é", 65536))}},
       ""},
      {"a free text of 65537 code points",
       {Q("q1", "Pick", false, true)},
       {{"Pick", A({}, Repeat("é", 65537))}},
       "Other must be at most 65536 characters"},
  };
  for (const Case& c : cases) {
    std::exception_ptr e = base::Thrown([&] { ValidateGroupAnswers(c.questions, c.answers); });
    // The two outcomes need separate checks, since every text contains the empty string and
    // HasSubstr("") would accept a failure too.
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << base::TextOf(e);
    } else {
      EXPECT_THAT(base::TextOf(e), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(GroupAnswersTest, StoredAnswersFollowTheOptions) {
  // The first question is multi-select so that it can keep two choices; the second gets no answer
  // below.
  const std::vector<model::Question> questions = {Q("q1", "Pick", true), Q("q2", "Free")};
  EXPECT_TRUE(StoredAnswers(questions, {}).empty());
  // The choices come out in the order of the options, not of the answer: B, X, A, B becomes A, B,
  // with X dropped because it is no option and the second B folded into the first. StoredAnswers
  // does not throw on such input; refusing it is ValidateGroupAnswers' part.
  std::vector<model::QuestionAnswer> stored =
      StoredAnswers(questions, {{"Pick", A({"B", "X", "A", "B"}, "and more")}});
  ASSERT_EQ(stored.size(), 1u);  // the second question has no entry
  EXPECT_EQ(stored[0].QuestionID, "q1");
  EXPECT_EQ(stored[0].Choices, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(stored[0].Other, "and more");
}

// AnswerChoice and AnswerText sum up a whole request in one value. They are set only for a lone
// single-select question answered by exactly one choice or by free text alone; otherwise both stay
// empty and Answers holds the full reply.
TEST(GroupAnswersTest, RecordedAnswerChoiceAndText) {
  struct Case {
    const char* name;
    model::Question question;
    harness::QuestionAnswer answer;
    std::optional<std::string> choice, text;
  };
  const std::vector<Case> cases = {
      {"one choice", Q("q1", "Pick"), A({"C"}), "C", std::nullopt},
      {"only a free text", Q("q1", "Pick", false, true), A({}, "mine"), std::nullopt, "mine"},
      {"a choice and a text", Q("q1", "Pick", false, true), A({"A"}, "mine"), std::nullopt,
       std::nullopt},
      {"multi-select", Q("q1", "Pick", true), A({"A"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    model::Request q;
    q.Questions = {c.question};
    // Both fields start out filled so that the rows expecting nullopt show that recording clears
    // an older value, not merely that it leaves the field alone.
    q.AnswerChoice = "stale";
    q.AnswerText = "stale";
    RecordGroupAnswers(q, {{"Pick", c.answer}});
    ASSERT_EQ(q.Answers.size(), 1u) << c.name;
    EXPECT_EQ(q.AnswerChoice, c.choice) << c.name;
    EXPECT_EQ(q.AnswerText, c.text) << c.name;
  }
  // With two questions a single choice could speak for only one of them, so AnswerChoice stays
  // unset although each question has exactly one.
  model::Request two;
  two.Questions = {Q("q1", "Pick"), Q("q2", "More")};
  RecordGroupAnswers(two, {{"Pick", A({"A"})}, {"More", A({"B"})}});
  EXPECT_EQ(two.Answers.size(), 2u);
  EXPECT_FALSE(two.AnswerChoice);
}

// The reason in parentheses and the text after the colon appear only when they are there, and the
// text is trimmed of spaces and line breaks at both ends.
TEST(GroupAnswersTest, RefusedRequestText) {
  harness::Observation o;
  o.RequestKind = "form";
  EXPECT_EQ(RefusedRequestText(o), "declined a form request");
  o.ClosedReason = "unsupported_form";
  o.Text = "  fill this in \n";
  EXPECT_EQ(RefusedRequestText(o), "declined a form request (unsupported_form): fill this in");
}

// ---- the observations ----

TEST_F(RequestsTest, HeldStoresTheRequestWithItsDetailAndWaits) {
  {
    // The run knows its subagents by id, and the lock guards that map. The observation below
    // carries "sa_1", and the stored detail shows the name "reviewer" instead.
    std::lock_guard lock(run_->stateMu);
    run_->subagents["sa_1"] = "reviewer";
  }
  // Obs hands out the next Seq at each call, so the observations are built in the order they are
  // applied: opened is 1, held 2, trust 3 and q9 4.
  const harness::Observation opened = Obs(harness::KindTurnOpened, "t1");
  harness::Observation held = Held("q7", "t1", {"allow", "deny"});
  held.Questions.resize(2);
  held.Questions[0].Question = "first";
  held.Questions[1].Question = "second";
  held.Detail = harness::RequestDetail{};
  held.Detail->Tool = "Bash";
  held.Detail->Command = "rm -rf build";
  held.Detail->Paths = {"build"};
  held.Detail->Subagent = "sa_1";
  harness::Observation trust = Held("q8");
  trust.RequestKind = "folder_trust";
  Apply({opened, held, trust, Held("q9")});

  std::optional<model::Request> q = ByExt("q7");
  ASSERT_TRUE(q);
  EXPECT_THAT(q->ID, ::testing::StartsWith("rq_"));
  EXPECT_EQ(q->State, model::RequestState::kOpen);
  EXPECT_EQ(q->Kind, "question");
  EXPECT_EQ(q->Text, "may I?");
  EXPECT_EQ(q->Choices, (std::vector<std::string>{"allow", "deny"}));
  ASSERT_EQ(Turns().size(), 1u);
  // The request points to the stored turn's own id, not to the harness's "t1".
  EXPECT_EQ(q->TurnID, Turns()[0].ID);
  ASSERT_EQ(q->Questions.size(), 2u);
  EXPECT_EQ(q->Questions[1].ID, "q2");
  ASSERT_TRUE(q->Detail);
  EXPECT_EQ(q->Detail->Tool, "Bash");
  EXPECT_EQ(q->Detail->Command, "rm -rf build");
  EXPECT_EQ(q->Detail->Paths, (std::vector<std::string>{"build"}));
  EXPECT_EQ(q->Detail->Subagent, "reviewer");
  EXPECT_EQ(q->Detail->Harness, "");

  std::optional<model::Request> t = ByExt("q8");
  ASSERT_TRUE(t && t->Detail);
  EXPECT_EQ(t->Detail->Harness, "echo");  // a folder-trust ask names its harness, detail or not
  std::optional<model::Request> plain = ByExt("q9");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Detail);
  EXPECT_TRUE(plain->Choices.empty());
  EXPECT_EQ(Readiness(), model::Readiness::kWaiting);

  // The harness reporting the same request again changes nothing.
  harness::Observation again = Held("q7", "t1");
  again.Text = "another text";
  Apply({again});
  std::optional<model::Request> same = ByExt("q7");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Text, "may I?");
  // An unchanged Seq shows that the stored request was not written again, beyond its text being
  // the same.
  EXPECT_EQ(same->Seq, q->Seq);
}

TEST_F(RequestsTest, ResolutionsCloseAndReadinessFollows) {
  // A braced list evaluates its elements from left to right, so these calls number the
  // observations 1, 2 and 3 in the order of the batch. The same calls as plain function arguments
  // would have no fixed order.
  Apply({Obs(harness::KindTurnOpened, "t1"), Held("a", "t1", {"allow", "deny"}), Held("b", "t1")});
  ASSERT_EQ(Readiness(), model::Readiness::kWaiting);

  harness::Observation expired = Obs(harness::KindRequestClosed, "t1");
  expired.RequestID = "a";
  expired.Resolution = harness::ResolutionExpired;
  expired.ClosedReason = "timeout";
  Apply({expired});
  std::optional<model::Request> a = ByExt("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State, model::RequestState::kExpired);
  EXPECT_EQ(a->ClosedReason, "timeout");
  // The fake clock does not move in this test, so the time of the closing can be compared exactly.
  EXPECT_EQ(a->ResolvedAt, clock_.Now());
  EXPECT_EQ(Readiness(), model::Readiness::kWaiting);  // b is still open

  // Neither a Resolution nor Answers are set here: a plain resolved observation is enough to store
  // the request as answered.
  harness::Observation answered = Obs(harness::KindResolved, "t1");
  answered.RequestID = "b";
  Apply({answered});
  std::optional<model::Request> b = ByExt("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->State, model::RequestState::kAnswered);
  EXPECT_GT(b->Seq, a->Seq);
  EXPECT_EQ(Readiness(), model::Readiness::kBusy);  // the turn runs on

  // A resolution of a request that is no longer open is ignored.
  harness::Observation late = Obs(harness::KindRequestClosed, "t1");
  late.RequestID = "a";
  late.Resolution = harness::ResolutionCancelled;
  Apply({late});
  EXPECT_EQ(ByExt("a")->State, model::RequestState::kExpired);
  EXPECT_EQ(ByExt("a")->Seq, a->Seq);

  // With no turn running, the runtime is back at its prompt.
  harness::Observation ended = Obs(harness::KindTurnEnded, "t1");
  // The request is held without a turn and after the turn's end, so that end does not close it and
  // only the cancellation below does.
  Apply({ended, Held("c")});
  harness::Observation cancelled = Obs(harness::KindRequestClosed);
  cancelled.RequestID = "c";
  cancelled.Resolution = harness::ResolutionCancelled;
  Apply({cancelled});
  EXPECT_EQ(ByExt("c")->State, model::RequestState::kCancelled);
  EXPECT_EQ(Readiness(), model::Readiness::kAtPrompt);
}

// Answers to a group of questions pass through validation against the stored questions before they
// close the request. "Z" is refused and "B" is taken; the question is stored under "q1", as
// StoredQuestions numbers it.
TEST_F(RequestsTest, GroupAnswersOfTheHarness) {
  harness::Observation held = Held("g");
  held.Questions.resize(1);
  held.Questions[0].Question = "Pick";
  held.Questions[0].Options = {{"A", "", ""}, {"B", "", ""}};
  Apply({held});

  // Answers that do not answer what was asked leave the request open; the rest of the batch
  // is applied.
  harness::Observation wrong = Obs(harness::KindResolved);
  wrong.RequestID = "g";
  wrong.Answers = {{"Pick", A({"Z"})}};
  Apply({wrong, Held("after")});
  EXPECT_EQ(ByExt("g")->State, model::RequestState::kOpen);
  EXPECT_TRUE(ByExt("after"));

  harness::Observation right = Obs(harness::KindResolved);
  right.RequestID = "g";
  right.Answers = {{"Pick", A({"B"})}};
  Apply({right});
  std::optional<model::Request> g = ByExt("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->State, model::RequestState::kAnswered);
  ASSERT_EQ(g->Answers.size(), 1u);
  EXPECT_EQ(g->Answers[0].QuestionID, "q1");
  EXPECT_EQ(g->Answers[0].Choices, (std::vector<std::string>{"B"}));
  // One single-select question with one choice also fills the summary field, as RecordGroupAnswers
  // does.
  EXPECT_EQ(g->AnswerChoice, "B");
}

// Here the closing itself is malformed, and the batch is applied as a whole or not at all. This
// differs from answers that merely fail validation, where only the one observation has no effect.
// Apply still returns normally, so the rollback shows only in the store.
TEST_F(RequestsTest, FaultyClosuresRollTheBatchBack) {
  Apply({Held("plain")});
  // The mark of the applied observations belongs to the same write, so after each failed batch it
  // must still have this value.
  const int64_t seq = Runtime(runtime_).ObsSeq;
  struct Case {
    const char* name;
    harness::ObservationKind kind;
    // Kept as an int so that the rows can hold values that are no named resolution, such as 3 and
    // -1.
    int resolution;
    harness::Answers answers;
  };
  const std::vector<Case> cases = {
      {"closed as answered", harness::KindRequestClosed, harness::ResolutionAnswered, {}},
      {"a resolution above cancelled", harness::KindResolved, 3, {}},
      {"a negative resolution", harness::KindRequestClosed, -1, {}},
      {"group answers to a request without questions",
       harness::KindResolved,
       harness::ResolutionAnswered,
       {{"Pick", A({"A"})}}},
  };
  for (const Case& c : cases) {
    const std::string before = std::string("before ") + c.name;
    // A valid request goes ahead of the faulty closing, and its disappearance proves the rollback.
    // The name differs from case to case, so ByExt cannot find one left by an earlier row.
    harness::Observation first = Held(before);
    harness::Observation o = Obs(c.kind);
    o.RequestID = "plain";
    o.Resolution = static_cast<harness::Resolution>(c.resolution);
    o.Answers = c.answers;
    Apply({first, o});
    EXPECT_EQ(Runtime(runtime_).ObsSeq, seq) << c.name;
    EXPECT_FALSE(ByExt(before)) << c.name;
    EXPECT_EQ(ByExt("plain")->State, model::RequestState::kOpen) << c.name;
  }
}

// A prompt that was closed without ever being held still leaves a request, a diagnostic and a note
// in the conversation, but only when the observation is marked as a closed prompt.
TEST_F(RequestsTest, AClosedPromptIsRecordedOnce) {
  const harness::Observation opened = Obs(harness::KindTurnOpened, "t1");
  harness::Observation unseen = Obs(harness::KindRequestClosed, "t1");
  unseen.RequestID = "f1";
  unseen.RequestKind = "form";
  unseen.Text = "fill this in";
  unseen.Resolution = harness::ResolutionCancelled;
  unseen.ClosedReason = "unsupported_form";
  unseen.Detail = harness::RequestDetail{};
  unseen.Detail->Tool = "tracker";
  harness::Observation not_prompt = unseen;
  // The copy took over the Seq of `unseen`, so it needs a number of its own to count as a separate
  // observation.
  not_prompt.Seq = ++seq_;
  not_prompt.RequestID = "f2";
  // Set after the copy, so that only f1 carries the mark. Apart from Seq and the request id the
  // two are alike, and f2 leaves no request.
  unseen.ClosedPrompt = true;
  Apply({opened, unseen, not_prompt});

  std::optional<model::Request> f = ByExt("f1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, model::RequestState::kCancelled);
  EXPECT_EQ(f->Kind, "form");
  EXPECT_EQ(f->ClosedReason, "unsupported_form");
  EXPECT_EQ(f->TurnID, Turns()[0].ID);
  EXPECT_FALSE(ByExt("f2"));
  EXPECT_EQ(run_->report().Diagnostic, "declined a form request (unsupported_form): fill this in");
  std::optional<model::Message> note = Note(Messages(), "form-declined");
  ASSERT_TRUE(note);
  // The note's external id is made from the request's, which ties it to f1.
  EXPECT_EQ(note->ExtID, "obs:form:f1");
  EXPECT_EQ(note->HostRef, "tracker");
  EXPECT_EQ(note->Text,
            "The MCP server tracker asked to fill in a form, which quav does not support yet; it "
            "was declined.");
  // The request is stored already cancelled and was never open, so the running turn stays busy and
  // does not wait.
  EXPECT_EQ(Readiness(), model::Readiness::kBusy);
}

// The end of a turn cancels its open requests, with two exceptions checked here: an approval of
// the same turn, and a request that belongs to no turn.
TEST_F(RequestsTest, ATurnsEndClosesItsRequestsButNotApprovals) {
  Apply({Obs(harness::KindTurnOpened, "t1"), Held("mine", "t1")});
  // AddApproval writes to the store directly and therefore needs the stored turn's id, where Held
  // takes the harness's "t1".
  const std::string turn = Turns()[0].ID;
  AddApproval("ap", turn);
  Apply({Held("loose")});  // a request of no turn, as a background subagent's
  Apply({Obs(harness::KindTurnEnded, "t1")});

  std::optional<model::Request> mine = ByExt("mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->State, model::RequestState::kCancelled);
  EXPECT_EQ(mine->ClosedReason, "turn_ended");
  EXPECT_EQ(ByExt("ap")->State, model::RequestState::kOpen);
  EXPECT_EQ(ByExt("loose")->State, model::RequestState::kOpen);
  // Of the two requests still open it is "loose" that keeps the runtime waiting; once that is
  // closed, the approval alone does not.
  EXPECT_EQ(Readiness(), model::Readiness::kWaiting);

  // An open approval alone never makes the runtime wait.
  harness::Observation closed = Obs(harness::KindRequestClosed);
  closed.RequestID = "loose";
  closed.Resolution = harness::ResolutionCancelled;
  Apply({closed, Obs(harness::KindReady)});
  EXPECT_EQ(Readiness(), model::Readiness::kAtPrompt);
}

// ---- the listing ----

TEST_F(RequestsTest, ListRequests) {
  // The listing is tested by state filter, order and refusals, over three requests: one expired,
  // one open and one in state 5.
  api::ListRequestsRequest req;
  req.ID = kSession;
  api::ListRequestsResult none = svc_->requests().ListRequests(req);
  ASSERT_TRUE(none.Items);  // an empty list, never absent
  EXPECT_TRUE(none.Items->empty());

  Apply({Held("one")});
  // Moves the clock so that the two requests carry different times and the order of the listing
  // can be told.
  clock_.Advance(base::kSecond);
  Apply({Held("two")});
  harness::Observation closed = Obs(harness::KindRequestClosed);
  closed.RequestID = "one";
  closed.Resolution = harness::ResolutionExpired;
  Apply({closed});
  st_->Commit([&](store::Tx& tx) {  // a request handed off elsewhere
    // A copy of "two" needs its own id, external id and Seq; everything else, including the text
    // and the creation time, stays the same.
    model::Request q = *dal::RequestByExt(tx, runtime_, "two");
    q.ID = "rq_00000000000000000000000000000099";
    q.ExtID = "three";
    q.State = static_cast<model::RequestState>(5);
    q.Seq = dal::NextSeq(tx, kSession);
    dal::InsertRequest(tx, q);
  });

  // Lists under one state filter and gives "text:id" for each item in the order listed, not the
  // external ids. Without a value the State field stays unset, which is a different request from
  // one with State 0.
  auto ext_ids = [&](std::optional<int64_t> state) {
    api::ListRequestsRequest r = req;
    if (state) r.State = static_cast<api::HeldRequestState>(*state);
    std::vector<std::string> out;
    const api::ListRequestsResult listed = svc_->requests().ListRequests(r);
    for (const auto& item : listed.GetItems()) out.push_back(item->Text + ":" + item->ID);
    return out;
  };
  const std::string one = ByExt("one")->ID, two = ByExt("two")->ID;
  EXPECT_EQ(ext_ids(std::nullopt).size(), 3u);
  // State 0 filters nothing, just like an absent state.
  EXPECT_EQ(ext_ids(0).size(), 3u);
  EXPECT_EQ(ext_ids(1), (std::vector<std::string>{"may I?:" + two}));
  EXPECT_EQ(ext_ids(3), (std::vector<std::string>{"may I?:" + one}));
  EXPECT_EQ(ext_ids(5), (std::vector<std::string>{"may I?:rq_00000000000000000000000000000099"}));
  // State 4 is a known state that no request has, so the list is empty and nothing is thrown.
  EXPECT_TRUE(ext_ids(4).empty());
  // Newest first.
  std::vector<std::string> all = ext_ids(std::nullopt);
  // Only the last place is checked, because "two" and its copy share one creation time.
  EXPECT_EQ(all.back(), "may I?:" + one);

  api::ListRequestsRequest bad = req;
  // One above the highest state listed before: an unknown number is refused with an error instead
  // of giving an empty list.
  bad.State = static_cast<api::HeldRequestState>(6);
  std::exception_ptr e = base::Thrown([&] { svc_->requests().ListRequests(bad); });
  EXPECT_EQ(KeyOf(e), "session.unknown_state");
  EXPECT_EQ(base::As<fail::Error>(e)->Message(), "unknown state 6");
  api::ListRequestsRequest missing;
  // A well-formed id without a session and a malformed id fail with different keys, so the form of
  // the id is checked apart from the lookup.
  missing.ID = "se_00000000000000000000000000000077";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().ListRequests(missing); })),
            "session.no_session_device");
  missing.ID = "not an id";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().ListRequests(missing); })),
            "common.must_1_128_characters_letters");
}

}  // namespace
}  // namespace quav::session::service
