// Held requests and their answers in the two forms they take: the harness's (questions without
// ids, answers keyed by question text) and the stored one (questions "q1", "q2", ..., answers by
// question id). Pure functions; internal to the session service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"

namespace quav::api {
struct QuestionAnswer;
struct RespondRequestRequest;
}  // namespace quav::api

namespace quav::session::service {

// The longest free-text answer to one question, in code points.
inline constexpr size_t kMaxOtherAnswer = 65536;

// The harness's questions as stored, numbered q1, q2, ... in order; none for none.
std::vector<model::Question> StoredQuestions(const std::vector<harness::Question>& questions);
// The stored answers of a group: per stored question with an entry under its text, the chosen
// option labels in option order (each at most once; a choice naming no option is dropped) and
// the free text.
std::vector<model::QuestionAnswer> StoredAnswers(const std::vector<model::Question>& questions,
                                                 const harness::Answers& answers);
// Fills the request's answers from the group's, and, for a lone single-select question, its
// answer choice or answer text as well.
void RecordGroupAnswers(model::Request& q, const harness::Answers& answers);
// Throws base::Error when the stored questions cannot be told apart ("invalid stored question
// identity"), when the answers do not answer them (harness::ValidateAnswers), or when a free text
// is over kMaxOtherAnswer code points.
void ValidateGroupAnswers(const std::vector<model::Question>& questions,
                          const harness::Answers& answers);
// The diagnostics line of a request the adapter declined itself: "declined a <kind> request",
// " (<closed reason>)" when there is one, ": <text>" when the trimmed text is not empty.
std::string RefusedRequestText(const harness::Observation& o);

// The API answers of a group as the harness takes them, keyed by question text; throws
// base::Error on a missing or repeated id ("duplicate or missing question ID") or an unknown
// one ("unknown question ID \"...\"").
harness::Answers AgentAnswers(const std::vector<model::Question>& questions,
                              const std::vector<std::shared_ptr<api::QuestionAnswer>>& answers);
// The harness's answer to the stored request for the API answer; throws the typed refusal of
// an answer that does not fit the request.
harness::Answer RequestAnswer(const api::RespondRequestRequest& req, const model::Request& q);

}  // namespace quav::session::service
