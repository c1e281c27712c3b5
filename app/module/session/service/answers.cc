// Answering held requests: a person's choice, free text, group answers or wish to talk first,
// carried to the harness that asked at most once per command id, then recorded. An answer whose
// delivery is in doubt is never given twice: the request is cancelled instead.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/service.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/question.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

bool HasSingleSelect(const std::vector<model::Question>& questions) {
  return std::any_of(questions.begin(), questions.end(),
                     [](const model::Question& q) { return !q.MultiSelect; });
}

}  // namespace

harness::Answers AgentAnswers(const std::vector<model::Question>& questions,
                              const std::vector<std::shared_ptr<api::QuestionAnswer>>& answers) {
  harness::Answers out;
  std::set<std::string> seen;
  for (const std::shared_ptr<api::QuestionAnswer>& a : answers) {
    if (!a || !seen.insert(a->QuestionID).second) {
      throw base::Error("duplicate or missing question ID");
    }
    auto q = std::find_if(questions.begin(), questions.end(),
                          [&](const model::Question& q) { return q.ID == a->QuestionID; });
    if (q == questions.end()) {
      throw base::Error("unknown question ID " + base::Quote(a->QuestionID));
    }
    harness::QuestionAnswer h;
    if (a->Selections) h.Choices = *a->Selections;
    h.Other = a->Text;
    out[q->Question] = std::move(h);
  }
  return out;
}

harness::Answer RequestAnswer(const api::RespondRequestRequest& req, const model::Request& q) {
  harness::Answer answer;
  if (req.Clarify) {
    if (!*req.Clarify || q.Kind != "question" || !HasSingleSelect(q.Questions)) {
      throw fail::SessionClarifyTrueQuestionGroupSingle();
    }
    answer.Clarify = true;
    return answer;
  }
  if (!q.Questions.empty()) {
    if (q.Kind != "question") throw fail::SessionInvalidStoredQuestionGroup();
    harness::Answers group;
    if (req.Answers) {
      try {
        group = AgentAnswers(q.Questions, *req.Answers);
      } catch (const base::Error& e) {
        throw fail::SessionAnswersBad(e);
      }
    } else if (q.Questions.size() == 1 && !q.Questions[0].MultiSelect) {
      // A lone single-select question may be answered as a plain choice or text.
      harness::QuestionAnswer& a = group[q.Questions[0].Question];
      if (req.Choice) a.Choices.push_back(*req.Choice);
      a.Other = req.Text;
    }
    try {
      ValidateGroupAnswers(q.Questions, group);
    } catch (const base::Error& e) {
      throw fail::SessionAnswersBad(e);
    }
    for (const model::Question& question : q.Questions) {
      auto it = group.find(question.Question);
      if (it == group.end()) continue;
      harness::QuestionAnswer normal;
      for (const model::QuestionOption& o : question.Options) {
        const std::vector<std::string>& picked = it->second.Choices;
        if (std::find(picked.begin(), picked.end(), o.Label) != picked.end()) {
          normal.Choices.push_back(o.Label);
        }
      }
      normal.Other = it->second.Other;
      it->second = std::move(normal);
    }
    answer.Answers = std::move(group);
    return answer;
  }
  if (req.Answers) throw fail::SessionRequestHasNoQuestionGroup();
  if (req.Choice) {
    if (std::find(q.Choices.begin(), q.Choices.end(), *req.Choice) == q.Choices.end()) {
      throw fail::SessionNotOne(*req.Choice, Joined(q.Choices));
    }
    answer.Choice = *req.Choice;
    return answer;
  }
  if (req.Text) {
    if (!q.Choices.empty()) throw fail::SessionRequestAnsweredOne(Joined(q.Choices));
    answer.Text = *req.Text;
    return answer;
  }
  throw fail::SessionGiveExactlyOneChoiceText();
}

}  // namespace quav::session::service
