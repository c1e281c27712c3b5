/*
 * Stores and reads the requests of a session, turning rows of session_request into model::Request
 * and back. Full reads go through QueryQ and ScanRequest, while RequestWaits fills only a few
 * fields itself. Writers check and encode their values before running a statement, so a refused
 * request leaves its row untouched. Questions and answers are strict in both directions, whereas
 * choices and detail that cannot be read are dropped and the request is still returned.
 */
#include "app/module/session/dal/request.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/conversation_columns.h"
#include "app/module/session/dal/request_rows.h"
#include "app/module/session/dal/stored_json.h"
#include "base/error.h"

namespace quav::session::dal {
namespace {

using columns::EmptyNull;
using columns::NullS;
using columns::NullT;

// The order is a contract: ScanRequest reads these 18 columns by index, 0 to 17, and InsertRequest
// binds its values in the same order. A new column needs a matching index, placeholder and bound
// value.
constexpr char kRequestColumns[] =
    "id, session_id, runtime_id, ext_id, turn_id, kind, text, choices, state, answer_choice, "
    "answer_text, created_at, resolved_at, seq, questions, answers, closed_reason, detail";

// A stored list of questions or answers, named by its column; every way it does not read is a
// failure of the row.
template <class T>
std::vector<T> StoredList(std::string_view id, const std::string& text, const char* column) {
  // The error is thrown again with the request's id and the column, so that a bad row can be
  // found, and the caught exception is passed along with it.
  try {
    return internal::ReadStored<std::vector<T>>(text);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("session request {}: stored {}: {}", id, column, e.text()),
                      std::current_exception());
  }
}

// The stored choices; text that does not read as a list of texts reads as none.
std::vector<std::string> DecodeChoices(const std::string& text) {
  // Choices written as the JSON null by InsertRequest also come out as an empty list.
  try {
    return internal::ReadStored<std::vector<std::string>>(text);
  } catch (const base::Error&) {
    return {};
  }
}

// The stored detail; none when it does not read.
std::optional<model::RequestDetail> DecodeDetail(const std::string& text) {
  try {
    return internal::ReadStored<model::RequestDetail>(text, "the detail");
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// A throw from here ends the whole query, so one unreadable list of questions or answers fails
// every request being read with it.
model::Request ScanRequest(const store::Row& row) {
  model::Request q;
  q.ID = row.Text(0);
  q.SessionID = row.Text(1);
  q.RuntimeID = row.Text(2);
  q.ExtID = row.Text(3);
  if (!row.IsNull(4)) q.TurnID = row.Text(4);
  q.Kind = row.Text(5);
  q.Text = row.Text(6);
  q.Choices = DecodeChoices(row.Text(7));
  q.State = static_cast<model::RequestState>(row.Int64(8));
  q.AnswerChoice = columns::OptS(row, 9);
  q.AnswerText = columns::OptS(row, 10);
  q.CreatedAt = columns::Tm(row, 11);
  q.ResolvedAt = columns::OptT(row, 12);
  q.Seq = row.Int64(13);
  if (!row.IsNull(14)) q.Questions = StoredList<model::Question>(q.ID, row.Text(14), "questions");
  if (!row.IsNull(15)) q.Answers = StoredList<model::QuestionAnswer>(q.ID, row.Text(15), "answers");
  // Text can be well-formed JSON and still lack these values, so they are checked after decoding.
  for (const auto& question : q.Questions) {
    if (question.ID.empty() || question.Question.empty()) {
      throw base::Error(fmt::format("session request {}: stored question lacks id or text", q.ID));
    }
  }
  for (const auto& answer : q.Answers) {
    if (answer.QuestionID.empty()) {
      throw base::Error(fmt::format("session request {}: stored answer lacks question_id", q.ID));
    }
  }
  q.ClosedReason = row.Text(16);
  if (!row.IsNull(17)) q.Detail = DecodeDetail(row.Text(17));
  return q;
}

// Gives the first match or nothing. The lookups set no LIMIT, so further matches would be read and
// dropped without an error.
std::optional<model::Request> One(std::vector<model::Request> list) {
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

// The writers refuse what the reader above would refuse, so that one bad row cannot make every
// later read of the session's requests fail.
void CheckAnswers(const model::Request& q) {
  for (size_t i = 0; i < q.Answers.size(); ++i) {
    if (q.Answers[i].QuestionID.empty()) {
      throw base::Error(fmt::format("session request {}: answer {} has no question_id", q.ID, i));
    }
  }
}

// Only InsertRequest needs this check, since UpdateRequest does not write the questions. The
// position in the message counts from 0.
void CheckQuestions(const model::Request& q) {
  for (size_t i = 0; i < q.Questions.size(); ++i) {
    if (q.Questions[i].ID.empty()) {
      throw base::Error(fmt::format("session request {}: question {} has no id", q.ID, i));
    }
    if (q.Questions[i].Question.empty()) {
      throw base::Error(fmt::format("session request {}: question {} has no text", q.ID, i));
    }
  }
}

// The JSON text of a list, '' (stored as NULL) for an empty one; a list that cannot be encoded
// fails before anything is written.
template <class T>
std::string ListText(const model::Request& q, const std::vector<T>& list, const char* name) {
  if (list.empty()) return {};
  std::string text = model::JSONText(list);
  // An encoded list has at least its brackets, so an empty text can only mean that encoding
  // failed.
  if (text.empty()) {
    throw base::Error(fmt::format("session request {}: {} are not valid UTF-8", q.ID, name));
  }
  return text;
}

// No detail gives an empty text, which EmptyNull turns into NULL, so an empty result from the
// encoder has to be an error here and not pass for an absent detail.
std::string DetailText(std::string_view id, const std::optional<model::RequestDetail>& detail) {
  if (!detail) return {};
  std::string text = model::JSONText(*detail);
  if (text.empty()) {
    throw base::Error(fmt::format("session request {}: detail is not valid UTF-8", id));
  }
  return text;
}

}  // namespace

namespace internal {

// The condition is pasted into the SQL as it stands and may carry ORDER BY and LIMIT. Values
// belong in args, in the order of the placeholders.
std::vector<model::Request> QueryQ(store::Tx& tx, std::string_view condition,
                                   std::initializer_list<store::Arg> args) {
  std::vector<model::Request> out;
  tx.Query(fmt::format("SELECT {} FROM session_request WHERE {}", kRequestColumns, condition), args,
           [&](const store::Row& row) { out.push_back(ScanRequest(row)); });
  return out;
}

}  // namespace internal

using internal::QueryQ;

std::optional<model::Request> RequestByExt(store::Tx& tx, std::string_view runtime_id,
                                           std::string_view ext_id) {
  return One(QueryQ(tx, "runtime_id = ? AND ext_id = ?", {runtime_id, ext_id}));
}

// Matching on the session as well means that an id belonging to another session gives nothing.
std::optional<model::Request> Request(store::Tx& tx, std::string_view session_id,
                                      std::string_view id) {
  return One(QueryQ(tx, "session_id = ? AND id = ?", {session_id, id}));
}

std::vector<model::Request> Requests(store::Tx& tx, std::string_view session_id,
                                     model::RequestState state) {
  // kUnset is no stored state to look for here: it asks for requests of every state. All three
  // branches sort alike, newest first and then by id.
  switch (state) {
    case model::RequestState::kUnset:
      return QueryQ(tx, "session_id = ? ORDER BY created_at DESC, id", {session_id});
    case model::RequestState::kOpen:
      // The literal lets the partial index of open requests serve the statement.
      return QueryQ(tx, "session_id = ? AND state = 1 ORDER BY created_at DESC, id", {session_id});
    default:
      return QueryQ(tx, "session_id = ? AND state = ? ORDER BY created_at DESC, id",
                    {session_id, state});
  }
}

// The position given is left out. With requests at 7, 8, 9 and 10, asking after 7 with a limit of
// 2 gives 8 and 9, and the next call passes 9. UpdateRequest rewrites seq, so a request given a
// higher one is returned again.
std::vector<model::Request> RequestsAfter(store::Tx& tx, std::string_view session_id, int64_t after,
                                          int limit) {
  return QueryQ(tx, "session_id = ? AND seq > ? ORDER BY seq LIMIT ?", {session_id, after, limit});
}

std::vector<model::Request> OpenRequestsOf(store::Tx& tx, std::string_view runtime_id) {
  return QueryQ(tx, "runtime_id = ? AND state = 1 AND kind <> 'approval'", {runtime_id});
}

// Selects the same requests as OpenRequestsOf but fills only the id, turn, state and runtime. The
// other fields keep their defaults and must not be relied on, nor should such a request be passed
// to UpdateRequest, which would store those defaults.
std::vector<model::Request> RequestWaits(store::Tx& tx, std::string_view runtime_id) {
  std::vector<model::Request> out;
  // state IN (1, 5) is the condition of the partial index that covers this read.
  tx.Query(
      "SELECT id, turn_id, state FROM session_request WHERE runtime_id = ? AND state IN (1, 5) "
      "AND state = 1 AND kind <> 'approval'",
      {runtime_id}, [&](const store::Row& row) {
        model::Request q;
        q.ID = row.Text(0);
        q.TurnID = row.Text(1);
        q.State = static_cast<model::RequestState>(row.Int64(2));
        // The runtime is not among the selected columns; the condition has already fixed its
        // value.
        q.RuntimeID = std::string(runtime_id);
        out.push_back(std::move(q));
      });
  return out;
}

// Every check and encoding comes before the INSERT, so a request that is refused leaves no row
// behind.
void InsertRequest(store::Tx& tx, const model::Request& q) {
  CheckQuestions(q);
  CheckAnswers(q);
  // Never NULL: no choices are kept as the JSON null.
  std::string choices = "null";
  if (!q.Choices.empty()) {
    choices = model::JSONText(q.Choices);
    if (choices.empty()) {
      throw base::Error(fmt::format("session request {}: choices are not valid UTF-8", q.ID));
    }
  }
  const std::string questions = ListText(q, q.Questions, "questions");
  const std::string answers = ListText(q, q.Answers, "answers");
  const std::string detail = DetailText(q.ID, q.Detail);
  tx.Exec(fmt::format("INSERT INTO session_request ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?, ?)",
                      kRequestColumns),
          q.ID, q.SessionID, q.RuntimeID, q.ExtID, EmptyNull(q.TurnID), q.Kind, q.Text, choices,
          q.State, NullS(q.AnswerChoice), NullS(q.AnswerText), base::UnixMilli(q.CreatedAt),
          NullT(q.ResolvedAt), q.Seq, EmptyNull(questions), EmptyNull(answers),
          EmptyNull(q.ClosedReason), EmptyNull(detail));
}

// Writes the state, the answer fields, the resolved time, seq and the closing reason; the kind,
// text, choices, questions and detail stay as inserted. Pass a fully loaded request, because empty
// answers or an empty closing reason replace the stored value with NULL. An id that matches no row
// changes nothing and is not reported.
void UpdateRequest(store::Tx& tx, const model::Request& q) {
  CheckAnswers(q);
  const std::string answers = ListText(q, q.Answers, "answers");
  tx.Exec(
      "UPDATE session_request SET state = ?, answer_choice = ?, answer_text = ?, "
      "resolved_at = ?, seq = ?, answers = ?, closed_reason = ? WHERE id = ?",
      q.State, NullS(q.AnswerChoice), NullS(q.AnswerText), NullT(q.ResolvedAt), q.Seq,
      EmptyNull(answers), EmptyNull(q.ClosedReason), q.ID);
}

// No detail clears the stored one. The seq stays as it was, so this change alone does not bring
// the request back to a reader of RequestsAfter.
void UpdateRequestDetail(store::Tx& tx, std::string_view id,
                         const std::optional<model::RequestDetail>& detail) {
  const std::string text = DetailText(id, detail);
  tx.Exec("UPDATE session_request SET detail = ? WHERE id = ?", EmptyNull(text), id);
}

}  // namespace quav::session::dal
