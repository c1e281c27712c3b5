// Answering held requests: the checks of an answer, its conversion for the harness, the answer
// given once per command id and recorded, and the answers whose delivery fails or is in doubt.
#include "app/module/session/service/requests.h"
#include "app/module/session/service/requests_testing.h"
#include "server/api/model/question.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

// Drives RespondRequest against requests that a fake run holds, and checks three things together:
// the answer or error returned, the request as stored, and the list of answers the fake run was
// given. Ask puts a request in through an observation and returns its stored id, Req builds an
// answer for that id under a command id, and Stored reads the request back by the harness's own
// id. The list in answered_ grows through a test, so indexes and counts into it depend on the
// order of the answers before.
class AnswersTest : public RequestsTest {
 protected:
  // A request the run holds, with the given choices, and optionally one question "Pick" with the
  // options A and B.
  std::string Ask(const std::string& ext, std::vector<std::string> choices, bool question = false,
                  bool multi = false) {
    // The empty second argument ties the request to no turn; RequestsThatTakeNoAnswer passes "t1"
    // there to get a request that closes with its turn.
    harness::Observation o = Held(ext, "", std::move(choices));
    if (question) {
      o.Questions.resize(1);
      o.Questions[0].Question = "Pick";
      o.Questions[0].Options = {{"A", "", ""}, {"B", "", ""}};
      o.Questions[0].MultiSelect = multi;
    }
    // The request reaches the store through an observation, as one from a run would, so the id
    // returned below is the service's own and not ext.
    Apply({o});
    std::optional<model::Request> q = ByExt(ext);
    EXPECT_TRUE(q) << ext;
    // EXPECT_TRUE does not stop the test, so a request that was not stored yields an empty id here
    // rather than a read of an empty optional.
    return q ? q->ID : "";
  }
  api::RespondRequestRequest Req(const std::string& command, const std::string& request) {
    api::RespondRequestRequest r;
    // WriteMeta is a shared pointer: a copy of the returned request shares its command id with the
    // original.
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.RequestID = request;
    return r;
  }
  // The id is the service's own for a question, not its text: the single question that Ask adds is
  // answered as "q1".
  static std::shared_ptr<api::QuestionAnswer> QA(const std::string& id,
                                                 std::vector<std::string> selections) {
    auto a = std::make_shared<api::QuestionAnswer>();
    a->QuestionID = id;
    a->Selections = std::move(selections);
    return a;
  }
  model::Request Stored(const std::string& ext) {
    std::optional<model::Request> q = ByExt(ext);
    EXPECT_TRUE(q) << ext;
    return q.value_or(model::Request{});
  }
};

// The refusals run under the one command id "refused", each on a fresh request object. That id is
// then used for an answer that succeeds, which it could not do if a refusal had left a receipt
// behind.
TEST_F(AnswersTest, RefusedAnswersRecordNothing) {
  const std::string choice = Ask("c", {"allow", "deny"});
  const std::string free = Ask("f", {});
  const std::string group = Ask("g", {}, true);
  const std::string multi = Ask("m", {}, true, true);
  harness::Observation plan = Held("p");
  // The observation carries a question, but its kind is "plan". A choice that names a real option
  // is still refused, because questions are taken as a group only on a request of the question
  // kind.
  plan.RequestKind = "plan";
  plan.Questions.resize(1);
  plan.Questions[0].Question = "Pick";
  plan.Questions[0].Options = {{"A", "", ""}};
  Apply({plan});
  const std::string odd = Stored("p").ID;
  harness::Observation two = Held("k", "", {"allow", "deny"});
  // The kind is set because the refusal names it: the deny_stop case expects "this permission
  // request", where the requests made by Ask are called "this question request".
  two.RequestKind = "permission";
  Apply({two});
  const std::string permission = Stored("k").ID;
  struct Case {
    const char* name;
    // Fills in the answer fields of a request that so far has only its ids, so a case with an
    // empty body sends none of the four.
    std::function<void(api::RespondRequestRequest&)> set;
    std::string request;
    std::string key;
    std::string message;  // a part of it; empty to leave it unchecked
  };
  // Neither 0xff nor 0xfe can occur in UTF-8, so the string is invalid from its first byte.
  const std::string bad_utf8 = "\xff\xfe";
  const std::vector<Case> cases = {
      {"none of the four", [](auto&) {}, choice, "session.give_exactly_one_choice_text",
       "give exactly one of choice, text, answers and clarify"},
      {"a choice and a text",
       [](auto& r) {
         r.Choice = "allow";
         r.Text = "because";
       },
       choice, "session.give_exactly_one_choice_text", ""},
      {"an empty answer list and a choice",
       [](auto& r) {
         // An empty list that is present still counts as given: together with the choice that
         // makes two of the four, and the answer is refused as such.
         r.Answers.emplace();
         r.Choice = "allow";
       },
       choice, "session.give_exactly_one_choice_text", ""},
      {"clarify false", [](auto& r) { r.Clarify = false; }, group,
       "session.clarify_true_question_group_single", ""},
      {"clarify without questions", [](auto& r) { r.Clarify = true; }, choice,
       "session.clarify_true_question_group_single", ""},
      {"clarify on multi-select only", [](auto& r) { r.Clarify = true; }, multi,
       "session.clarify_true_question_group_single", ""},
      {"questions of a request that is no question", [](auto& r) { r.Choice = "A"; }, odd,
       "session.invalid_stored_question_group", ""},
      {"a choice not offered", [](auto& r) { r.Choice = "maybe"; }, choice, "session.not_one",
       "\"maybe\" is not one of allow, deny (the choices this question request takes)"},
      // Some harnesses' permissions take deny_stop as well; this one's do not.
      {"deny_stop where it is not offered", [](auto& r) { r.Choice = "deny_stop"; }, permission,
       "session.not_one",
       "\"deny_stop\" is not one of allow, deny (the choices this permission request takes)"},
      {"a choice where none is offered", [](auto& r) { r.Choice = "allow"; }, free,
       "session.not_one",
       "\"allow\" is not one of this question request's choices: it offers none"},
      {"a text where choices are offered", [](auto& r) { r.Text = "sure"; }, choice,
       "session.request_answered_one", "this request is answered with one of allow, deny"},
      {"answers without questions",
       [&](auto& r) { r.Answers.emplace().push_back(QA("q1", {"A"})); }, free,
       "session.request_has_no_question_group", ""},
      {"one question id twice",
       [&](auto& r) {
         // Both entries name q1 with valid options, A and then B, so the repeated id is the one
         // thing to refuse.
         r.Answers.emplace().push_back(QA("q1", {"A"}));
         r.Answers->push_back(QA("q1", {"B"}));
       },
       group, "session.answers_bad", "duplicate or missing question ID"},
      {"an unknown question id", [&](auto& r) { r.Answers.emplace().push_back(QA("q9", {"A"})); },
       group, "session.answers_bad", "unknown question ID \"q9\""},
      {"a selection that is no option",
       [&](auto& r) { r.Answers.emplace().push_back(QA("q1", {"Z"})); }, group,
       "session.answers_bad", "invalid selection \"Z\" for \"Pick\""},
      {"a text that is not UTF-8", [&](auto& r) { r.Text = bad_utf8; }, free,
       "session.answer_text_must_valid_utf", ""},
      {"a missing answer entry", [](auto& r) { r.Answers.emplace().push_back(nullptr); }, group,
       "session.missing_answer", ""},
      {"a selection that is not UTF-8",
       [&](auto& r) { r.Answers.emplace().push_back(QA("q1", {bad_utf8})); }, group,
       "session.selections_must_valid_utf_8", ""},
      {"no such request", [](auto& r) { r.Choice = "allow"; },
       "rq_00000000000000000000000000000042", "session.no_request_session", ""},
      {"a request id that is no id", [](auto& r) { r.Choice = "allow"; }, "not an id",
       "common.must_1_128_characters_letters", ""},
  };
  for (const Case& c : cases) {
    api::RespondRequestRequest r = Req("refused", c.request);
    c.set(r);
    std::exception_ptr e = base::Thrown([&] { svc_->requests().RespondRequest(r); });
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    // The key check above does not stop the test, so the message is read only if the error really
    // is a fail::Error.
    if (!c.message.empty() && base::As<fail::Error>(e)) {
      EXPECT_THAT(base::As<fail::Error>(e)->Message(), HasSubstr(c.message)) << c.name;
    }
  }
  api::RespondRequestRequest no_meta = Req("x", choice);
  // Kept out of the table because Req always fills in WriteMeta; the choice itself is a valid one,
  // so the refusal can come only from the missing command id.
  no_meta.WriteMeta = nullptr;
  no_meta.Choice = "allow";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(no_meta); })),
            "common.write_meta_command_id_required");

  // Nothing reached the harness, every request is still open, and the command id that was
  // refused each time holds no receipt: it answers another request now.
  EXPECT_TRUE(answered_->Answers().empty());
  for (const std::string ext : {"c", "f", "g", "m", "p"}) {
    EXPECT_EQ(Stored(ext).State, model::RequestState::kOpen) << ext;
  }
  // The request "f" offers no choices, so it takes a text; the same text for "c" would be refused.
  api::RespondRequestRequest ok = Req("refused", free);
  ok.Text = "fine";
  EXPECT_EQ(svc_->requests().RespondRequest(ok).Request->State, api::HeldRequestState::ANSWERED);
}

TEST_F(AnswersTest, AnAnswerIsGivenOncePerCommandID) {
  Apply({Obs(harness::KindTurnOpened, "t1")});
  const std::string id = Ask("c", {"allow", "deny"});
  ASSERT_EQ(Readiness(), model::Readiness::kWaiting);
  api::RespondRequestRequest r = Req("answer-1", id);
  r.Choice = "allow";
  api::RespondRequestResult first = svc_->requests().RespondRequest(r);
  // An assertion that stops the test, since both pointers are dereferenced below.
  ASSERT_TRUE(first.Request && first.Receipt);
  EXPECT_EQ(first.Request->State, api::HeldRequestState::ANSWERED);
  EXPECT_EQ(first.Request->AnswerChoice, "allow");
  EXPECT_EQ(first.Receipt->CommandID, "answer-1");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The open request was what made the session wait; once it is answered the readiness is busy
  // again.
  EXPECT_EQ(Readiness(), model::Readiness::kBusy);
  std::vector<AnsweredRun::Given> given = answered_->Answers();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].request, "c");
  EXPECT_EQ(given[0].answer.Choice, "allow");

  // The same id with the same content is answered from the receipt: the outcome is REPLAYED and
  // the run is not asked a second time.
  api::RespondRequestResult again = svc_->requests().RespondRequest(r);
  ASSERT_TRUE(again.Request && again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Request->Seq, first.Request->Seq);  // no new history position
  EXPECT_EQ(Stored("c").Seq, first.Request->Seq);
  EXPECT_EQ(answered_->Answers().size(), 1u);

  // The same command id for another answer is another command.
  api::RespondRequestRequest other = r;
  other.Choice = "deny";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(other); })),
            "common.command_id_was_already_used");
  // A second answer under a new command id finds the request answered.
  other.WriteMeta->CommandID = "answer-2";
  std::exception_ptr e = base::Thrown([&] { svc_->requests().RespondRequest(other); });
  // With a new command id there is no receipt to compare with, so it is the request's own state
  // that refuses the answer.
  EXPECT_EQ(KeyOf(e), "session.request");
  EXPECT_EQ(base::As<fail::Error>(e)->Message(), "the request is answered");
  EXPECT_EQ(answered_->Answers().size(), 1u);
}

TEST_F(AnswersTest, GroupAnswersAndClarify) {
  const std::string lone = Ask("lone", {}, true);
  api::RespondRequestRequest r = Req("pick", lone);
  // A plain choice is enough for a lone single-select question. It is stored both as AnswerChoice
  // and as the answer to q1, and the harness receives it as an answer to the question.
  r.Choice = "B";
  svc_->requests().RespondRequest(r);
  model::Request q = Stored("lone");
  EXPECT_EQ(q.State, model::RequestState::kAnswered);
  EXPECT_EQ(q.AnswerChoice, "B");
  ASSERT_EQ(q.Answers.size(), 1u);
  EXPECT_EQ(q.Answers[0].QuestionID, "q1");
  EXPECT_EQ(q.Answers[0].Choices, (std::vector<std::string>{"B"}));
  ASSERT_EQ(answered_->Answers().size(), 1u);
  // The harness form is keyed by the question's text, "Pick", while the stored answer is keyed by
  // the question id, "q1".
  harness::Answers want = {{"Pick", harness::QuestionAnswer{{"B"}, std::nullopt}}};
  EXPECT_EQ(answered_->Answers()[0].answer.Answers, want);

  const std::string multi = Ask("multi", {}, true, true);
  // A fresh request rather than a changed one: the choice left from the first answer would make
  // two of the four and be refused.
  r = Req("both", multi);
  // Given as B, A against the options A, B, so that the stored order shows the sorting into option
  // order.
  r.Answers.emplace().push_back(QA("q1", {"B", "A"}));
  svc_->requests().RespondRequest(r);
  q = Stored("multi");
  ASSERT_EQ(q.Answers.size(), 1u);
  EXPECT_EQ(q.Answers[0].Choices, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(q.AnswerChoice);
  // The harness gets the labels in option order too.
  harness::Answers normal = {{"Pick", harness::QuestionAnswer{{"A", "B"}, std::nullopt}}};
  // Index 1 because the answer to "lone" was given first; the clarify below is at index 2.
  EXPECT_EQ(answered_->Answers()[1].answer.Answers, normal);

  const std::string talk = Ask("talk", {}, true);
  r = Req("talk", talk);
  // Allowed because the group's question is single-select; the multi-select one is refused in
  // RefusedAnswersRecordNothing.
  r.Clarify = true;
  api::RespondRequestResult out = svc_->requests().RespondRequest(r);
  // A clarify does reach the harness, but it answers none of the questions, so the request ends as
  // cancelled with a reason and not as answered.
  EXPECT_EQ(out.Request->State, api::HeldRequestState::CANCELLED);
  EXPECT_EQ(out.Request->ClosedReason, "clarify");
  EXPECT_TRUE(answered_->Answers()[2].answer.Clarify);
  EXPECT_TRUE(answered_->Answers()[2].answer.Answers.empty());
  EXPECT_EQ(Readiness(), model::Readiness::kBusy);
}

TEST_F(AnswersTest, AnAnswerInDoubtIsNeverGivenTwice) {
  const std::string id = Ask("c", {"allow", "deny"});
  Ask("other", {});
  // A timeout does not tell whether the agent took the answer. Giving it again could answer twice,
  // so the service closes the request instead of leaving it open.
  answered_->SetResponder([](const base::Context&, const std::string&, const harness::Answer&) {
    throw base::Error(base::ErrDeadlineExceeded, "the agent took too long");
  });
  api::RespondRequestRequest r = Req("doubt-1", id);
  r.Choice = "allow";
  std::exception_ptr e = base::Thrown([&] { svc_->requests().RespondRequest(r); });
  // This first error carries the cause, "the agent took too long"; the later attempts get a key of
  // their own, without the _2.
  EXPECT_EQ(KeyOf(e), "session.answer_delivery_uncertain_cannot_retried_2");
  ASSERT_TRUE(base::As<fail::Error>(e));
  EXPECT_EQ(base::As<fail::Error>(e)->Message(),
            "answer delivery is uncertain; it cannot be retried: the agent took too long");
  EXPECT_EQ(base::As<fail::Error>(e)->Field(), "request_id");
  model::Request q = Stored("c");
  EXPECT_EQ(q.State, model::RequestState::kCancelled);
  EXPECT_EQ(q.ClosedReason, "delivery_uncertain");
  EXPECT_EQ(q.ResolvedAt, clock_.Now());
  EXPECT_EQ(Readiness(), model::Readiness::kWaiting);  // "other" is still open

  // The run would accept an answer again from here on, so the refusals below come from the stored
  // state and not from the agent.
  answered_->SetResponder(nullptr);
  // Both the command id that met the timeout and a new one are refused: the doubt belongs to the
  // request, not to the command.
  for (const char* command : {"doubt-1", "doubt-2"}) {
    r.WriteMeta->CommandID = command;
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(r); })),
              "session.answer_delivery_uncertain_cannot_retried")
        << command;
  }
  // The one answer counted is the give that threw; the two retries never got as far as the run.
  EXPECT_EQ(answered_->Answers().size(), 1u);
}

// The counterpart of the timeout: with these two errors it is certain that the agent did not take
// the answer, so the request stays open and may be answered again.
TEST_F(AnswersTest, AFailedGiveLeavesTheRequestOpen) {
  struct Case {
    const char* name;
    const base::Sentinel* kind;  // by identity: never a copy
    std::string key;
  };
  const std::vector<Case> cases = {
      {"the agent waits no more", &harness::ErrNoOpenRequest,
       "session.agent_no_longer_waits_request"},
      {"nothing was written", &harness::ErrAnswerNotDelivered,
       "session.answer_could_not_delivered"},
  };
  for (const Case& c : cases) {
    // The harness id includes the case's name, because both cases run in one session and need
    // requests of their own.
    const std::string ext = std::string("ask ") + c.name;
    const std::string id = Ask(ext, {"allow", "deny"});
    answered_->SetResponder([&](const base::Context&, const std::string&, const harness::Answer&) {
      throw base::Error(*c.kind);
    });
    // The index comes from the element's address, giving answer-0 and answer-1, so c must stay a
    // reference into the vector. The ids must differ, as the first case ends with a recorded
    // answer under its own.
    api::RespondRequestRequest r = Req(fmt::format("answer-{}", &c - cases.data()), id);
    r.Choice = "deny";
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(r); })), c.key) << c.name;
    EXPECT_EQ(Stored(ext).State, model::RequestState::kOpen) << c.name;
    // Nothing was recorded: the same command id goes through once the agent takes it.
    answered_->SetResponder(nullptr);
    EXPECT_EQ(svc_->requests().RespondRequest(r).Request->AnswerChoice, "deny") << c.name;
  }
}

TEST_F(AnswersTest, RequestsThatTakeNoAnswer) {
  // "ended" belongs to turn t1 and "old" to no turn, so the end of the turn below cancels the
  // first, while the second is closed by its own expiry.
  Apply({Obs(harness::KindTurnOpened, "t1"), Held("ended", "t1", {"allow"}),
         Held("old", "", {"allow"})});
  harness::Observation expired = Obs(harness::KindRequestClosed);
  expired.RequestID = "old";
  expired.Resolution = harness::ResolutionExpired;
  Apply({expired, Obs(harness::KindTurnEnded, "t1")});
  struct Case {
    std::string ext, message;
  };
  for (const Case& c : std::vector<Case>{{"ended", "the request is cancelled"},
                                         {"old", "the request is expired"}}) {
    api::RespondRequestRequest r = Req("late-" + c.ext, Stored(c.ext).ID);
    r.Choice = "allow";
    std::exception_ptr e = base::Thrown([&] { svc_->requests().RespondRequest(r); });
    // The key is the same for both states; only the message tells a cancelled request from an
    // expired one.
    EXPECT_EQ(KeyOf(e), "session.request") << c.ext;
    ASSERT_TRUE(base::As<fail::Error>(e));
    EXPECT_EQ(base::As<fail::Error>(e)->Message(), c.message);
  }

  // A request of a runtime whose run is gone.
  model::Request q = Stored("ended");
  // Written straight to the store, because the test needs an open request under a runtime that has
  // already exited.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_00000000000000000000000000000055";
    rt.SessionID = kSession;
    rt.Generation = 2;
    rt.State = model::RuntimeState::kExited;
    dal::InsertRuntime(tx, rt);
    q.ID = "rq_00000000000000000000000000000055";
    q.RuntimeID = "rt_00000000000000000000000000000055";
    // A new harness id and a new request id make the copy of "ended" a separate request.
    q.ExtID = "elsewhere";
    // The copy was cancelled; it must be open again, or its state would refuse the answer before
    // the runtime is looked at.
    q.State = model::RequestState::kOpen;
    q.Seq = dal::NextSeq(tx, kSession);
    dal::InsertRequest(tx, q);
  });
  api::RespondRequestRequest r = Req("gone", "rq_00000000000000000000000000000055");
  r.Choice = "allow";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(r); })),
            "session.request_s_runtime_has_ended");
  EXPECT_TRUE(answered_->Answers().empty());
}

// An answer that reached the harness but whose record failed is recorded by the retry of its
// command id without being given again, and only when the request holds this very answer.
TEST_F(AnswersTest, ARecordThatFailedIsRetriedWithoutGivingAgain) {
  struct Case {
    const char* name;
    std::string stored;  // the answer the request came to hold meanwhile
    std::string key;     // of the retry; empty when it is recorded
  };
  const std::vector<Case> cases = {
      {"the same answer", "allow", ""},
      {"another answer", "deny", "session.recorded_answer_differs_from_delivered"},
  };
  for (const Case& c : cases) {
    // Serves both for distinct names, rec-0 and rec-1, and for the number of gives expected so
    // far: one after the first case, two after the second.
    const size_t n = static_cast<size_t>(&c - cases.data());
    const std::string ext = fmt::format("rec-{}", n);
    const std::string id = Ask(ext, {"allow", "deny"});
    // While the answer is being given, the request closes in the store: the record fails.
    answered_->SetResponder([&](const base::Context&, const std::string&, const harness::Answer&) {
      st_->Commit([&](store::Tx& tx) {
        model::Request q = *dal::RequestByExt(tx, runtime_, ext);
        // Changed from inside the give, after the service found the request open and before it
        // records the answer, so the record meets a request that is closed already.
        q.State = model::RequestState::kAnswered;
        q.AnswerChoice = c.stored;
        q.Seq = dal::NextSeq(tx, kSession);
        dal::UpdateRequest(tx, q);
      });
    });
    api::RespondRequestRequest r = Req(fmt::format("record-{}", n), id);
    // The answer given is "allow" in both cases; what differs is the answer the store came to
    // hold, "allow" or "deny".
    r.Choice = "allow";
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->requests().RespondRequest(r); })),
              "session.request_closed_before_answer_could")
        << c.name;
    answered_->SetResponder(nullptr);
    std::exception_ptr e = base::Thrown([&] {
      api::RespondRequestResult out = svc_->requests().RespondRequest(r);
      EXPECT_EQ(out.Request->AnswerChoice, "allow") << c.name;
      // APPLIED and not REPLAYED, because the first attempt left no receipt: this retry is the one
      // that records the answer.
      EXPECT_EQ(out.Receipt->Outcome, api::WriteOutcome::APPLIED) << c.name;
    });
    EXPECT_EQ(c.key.empty() ? "" : KeyOf(e), c.key) << c.name << ": " << base::TextOf(e);
    EXPECT_EQ(answered_->Answers().size(), n + 1) << c.name;  // given once
  }
}

}  // namespace
}  // namespace quav::session::service
