/*
 * Exercises the request reads and writers against a store that holds two sessions, comparing both
 * the records read back and the raw column texts. Most tests build a request with Bare or Full,
 * store it in one write transaction and read it in a later one, so what they check has been
 * committed. Damaged or foreign rows cannot come from the writers, which refuse them, so those
 * tests store a plain row first and then overwrite one column by SQL. A row with damaged questions
 * or answers must fail the reads that meet it, while damaged choices or detail must only read as
 * none.
 */
#include "app/module/session/dal/request.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/module/session/dal/testutil.h"
#include "base/json.h"

namespace quav::session::dal {
namespace {

using model::RequestState;
using store::Row;
using store::Tx;

// The tests share the sessions s1 and s2, where the runs r1 and r2 belong to s1 and r3 to s2. Bare
// relies on the same layout when it derives a session from a run.
class RequestTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    AddTwoSessions();
  }

  // Reads the stored text past the request reader, so a test can tell apart what the reader would
  // blur: "<null>" stands for an SQL NULL, "<no row>" for an id that is not there, and "null" is
  // the JSON text itself.
  std::string Column(const std::string& id, const std::string& column) {
    return ColumnOf("session_request", id, column);
  }

  // Each insert has a write transaction of its own, so one that is refused takes nothing stored
  // earlier with it.
  void Insert(const model::Request& q) {
    Write([&](Tx& tx) { InsertRequest(tx, q); });
  }
};

// The smallest request the writer takes: every optional part stays unset, so the columns behind
// them are expected to be NULL. The ext id follows from the id ("rq_a" gives "ext-rq_a"), which
// keeps the pair of run and ext id unique unless a test sets it otherwise.
model::Request Bare(const std::string& id, const std::string& runtime, int64_t created_ms) {
  model::Request q;
  q.ID = id;
  q.SessionID = runtime == "r3" ? "s2" : "s1";
  q.RuntimeID = runtime;
  q.ExtID = "ext-" + id;
  q.Kind = "question";
  q.Text = "what?";
  q.State = RequestState::kOpen;
  q.CreatedAt = base::FromUnixMilli(created_ms);
  return q;
}

// A request with every part filled, so that a column dropped or swapped by the writer or the
// reader shows up in ExpectSame. It is stored as it stands even though its second answer names q2
// and it holds only question q1: answers are not matched against the questions.
model::Request Full() {
  model::Request q = Bare("rq_full", "r1", 100);
  q.TurnID = "tu_1";
  q.Choices = {"approve", "refuse"};
  q.State = RequestState::kAnswered;
  q.AnswerChoice = "approve";
  q.AnswerText = "";  // present but empty
  q.ResolvedAt = base::FromUnixMilli(200);
  q.Seq = 8;
  model::Question question;
  question.ID = "q1";
  question.Question = "Which?";
  question.Header = "Pick";
  // One option lacks a preview and the other a description, so the stored text shows that an empty
  // member of an option is left out.
  question.Options = {{"a", "the first", ""}, {"b", "", "preview"}};
  question.MultiSelect = true;
  q.Questions = {question};
  // The first answer has only selections and the second only a text; the absent half of each must
  // come back absent and not as an empty value.
  q.Answers = {{"q1", std::vector<std::string>{"a"}, std::nullopt},
               {"q2", std::nullopt, std::string("other")}};
  q.ClosedReason = "runtime_ended";
  model::RequestDetail d;
  d.Tool = "Bash";
  d.Command = "ls";
  d.Paths = {"/a", "/b"};
  d.Review = true;
  q.Detail = d;
  return q;
}

// Questions, answers and detail are compared through their JSON text, which covers their nested
// members in one comparison and prints readably on a mismatch.
void ExpectSame(const model::Request& want, const model::Request& got) {
  EXPECT_EQ(want.ID, got.ID);
  EXPECT_EQ(want.SessionID, got.SessionID);
  EXPECT_EQ(want.RuntimeID, got.RuntimeID);
  EXPECT_EQ(want.ExtID, got.ExtID);
  EXPECT_EQ(want.TurnID, got.TurnID);
  EXPECT_EQ(want.Kind, got.Kind);
  EXPECT_EQ(want.Text, got.Text);
  EXPECT_EQ(want.ClosedReason, got.ClosedReason);
  EXPECT_EQ(want.Choices, got.Choices);
  EXPECT_EQ(model::JSONText(want.Questions), model::JSONText(got.Questions));
  EXPECT_EQ(model::JSONText(want.Answers), model::JSONText(got.Answers));
  EXPECT_EQ(want.State, got.State);
  EXPECT_EQ(want.AnswerChoice, got.AnswerChoice);
  EXPECT_EQ(want.AnswerText, got.AnswerText);
  EXPECT_EQ(want.CreatedAt, got.CreatedAt);
  EXPECT_EQ(want.ResolvedAt, got.ResolvedAt);
  EXPECT_EQ(want.Seq, got.Seq);
  // A mismatch here has to end the helper, because the next step reads both details and one of
  // them would be empty.
  ASSERT_EQ(want.Detail.has_value(), got.Detail.has_value());
  if (want.Detail) {
    EXPECT_EQ(model::JSONText(*want.Detail), model::JSONText(*got.Detail));
  }
}

std::vector<std::string> IDs(const std::vector<model::Request>& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q.ID);
  return out;
}

TEST_F(RequestTest, InsertKeepsEveryColumn) {
  model::Request full = Full();
  model::Request bare = Bare("rq_bare", "r1", 50);
  Insert(full);
  Insert(bare);
  Read([&](Tx& tx) {
    // Full is looked up by run and ext id and Bare by session and id, so both single reads are
    // shown to fill a whole record.
    auto got = RequestByExt(tx, "r1", "ext-rq_full");
    ASSERT_TRUE(got);
    ExpectSame(full, *got);
    ASSERT_EQ(got->Answers.size(), 2u);
    EXPECT_FALSE(got->Answers[0].Other);
    EXPECT_FALSE(got->Answers[1].Choices);
    got = Request(tx, "s1", "rq_bare");
    ASSERT_TRUE(got);
    ExpectSame(bare, *got);
    // Ids are looked up within their owner: the existing rq_bare is not found through the other
    // session, nor its ext id through the other run of the same session.
    EXPECT_FALSE(Request(tx, "s2", "rq_bare"));
    EXPECT_FALSE(RequestByExt(tx, "r2", "ext-rq_bare"));
  });
  // The empty answer text is stored as an empty text, while the unset one of rq_bare below is
  // NULL; storing empty as NULL would lose the difference between an empty answer and none.
  EXPECT_EQ(Column("rq_full", "answer_text"), "");
  EXPECT_EQ(Column("rq_full", "choices"), R"(["approve","refuse"])");
  // The exact text matters because stored rows outlive the process. Both flags are written even
  // when false, whereas empty option members are omitted.
  EXPECT_EQ(Column("rq_full", "questions"),
            R"([{"id":"q1","text":"Which?","header":"Pick","options":[{"label":"a",)"
            R"("description":"the first"},{"label":"b","preview":"preview"}],)"
            R"("multi_select":true,"allow_other":false}])");
  EXPECT_EQ(Column("rq_full", "answers"),
            R"([{"question_id":"q1","selections":["a"]},{"question_id":"q2","text":"other"}])");
  EXPECT_EQ(Column("rq_full", "detail"),
            R"({"tool":"Bash","command":"ls","paths":["/a","/b"],"review":true})");
  EXPECT_EQ(Column("rq_bare", "choices"), "null");  // never NULL
  for (const char* column : {"turn_id", "answer_choice", "answer_text", "resolved_at", "questions",
                             "answers", "closed_reason", "detail"}) {
    EXPECT_EQ(Column("rq_bare", column), "<null>") << column;
  }
}

// Covers constraints the schema itself holds: an ext id is unique within its run, and a state must
// lie in the allowed range.
TEST_F(RequestTest, KeysAndChecks) {
  Insert(Bare("rq_a", "r1", 1));
  model::Request dup = Bare("rq_b", "r1", 1);
  dup.ExtID = "ext-rq_a";
  EXPECT_EQ(SqliteRefusal([&] { Insert(dup); }), SQLITE_CONSTRAINT);
  // The same ext id is accepted under another run. Reusing the id rq_b also shows that the refused
  // insert left no row behind.
  dup.RuntimeID = "r2";
  Insert(dup);
  model::Request bad = Bare("rq_c", "r1", 1);
  // The id and ext id are new here, so the state alone can cause the refusal. The value 6 is just
  // past the range, since another test stores 5 successfully.
  bad.State = static_cast<RequestState>(6);
  EXPECT_EQ(SqliteRefusal([&] { Insert(bad); }), SQLITE_CONSTRAINT);
}

// Writes a stored text straight into a column, as an older or foreign writer might have.
void SetColumn(Tx& tx, const char* column, const char* text) {
  // A column name cannot be a bound parameter, so it is joined into the statement, while the text
  // is bound and needs no quoting. The id is fixed, so a test has to add rq_1 first or nothing is
  // changed.
  tx.Exec(std::string("UPDATE session_request SET ") + column + " = ? WHERE id = 'rq_1'", text);
}

// For each damaged text, every read that meets the row must fail with the same message, naming the
// request and the place in the list. For example, [null,{...}] is reported at the list[0], and a
// null in second place at the list[1].
TEST_F(RequestTest, StoredQuestionsAndAnswersThatDoNotReadFailEveryRead) {
  struct Case {
    const char* column;
    const char* stored;
    const char* error;
  };
  const Case cases[] = {
      {"questions", R"([null,{"id":"q","text":"t"}])",
       "session request rq_1: stored questions: json: the list[0] must be an object, not null"},
      {"questions", "null",
       "session request rq_1: stored questions: json: the list must be an array, not null"},
      {"questions", "x",
       "session request rq_1: stored questions: invalid character 'x' looking for beginning of "
       "value"},
      {"questions", R"({"id":"q"})",
       "session request rq_1: stored questions: json: the list must be an array, not an object"},
      {"questions", R"([{"id":5,"text":"t"}])",
       "session request rq_1: stored questions: json: the list[0].id must be a string, not 5"},
      {"questions", R"([{"id":"q1"}])", "session request rq_1: stored question lacks id or text"},
      {"questions", R"([{"text":"t"}])", "session request rq_1: stored question lacks id or text"},
      {"answers", R"([{"question_id":"q"},null])",
       "session request rq_1: stored answers: json: the list[1] must be an object, not null"},
      {"answers", R"([{"selections":["a"]}])",
       "session request rq_1: stored answer lacks question_id"},
      {"answers", R"([{"question_id":"q","selections":"a"}])",
       "session request rq_1: stored answers: json: the list[0].selections must be an array, "
       "not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.stored);
    // Starting from an empty table in each case keeps the damage of the previous case out. The
    // positions 1 and 2 put the sound row before the damaged one, on which the limited read below
    // depends.
    Write([&](Tx& tx) {
      tx.Exec("DELETE FROM session_request");
      AddRequest(tx, "rq_0", "s1", "r1", RequestState::kOpen, 1);  // a sound request beside it
      AddRequest(tx, "rq_1", "s1", "r1", RequestState::kOpen, 2);
      SetColumn(tx, c.column, c.stored);
    });
    // One entry for each read that decodes whole rows. RequestWaits is absent because it does not
    // decode questions or answers and is expected to succeed.
    const std::function<void(Tx&)> reads[] = {
        [](Tx& tx) { RequestByExt(tx, "r1", "rq_1"); },
        [](Tx& tx) { Request(tx, "s1", "rq_1"); },
        [](Tx& tx) { Requests(tx, "s1", RequestState::kUnset); },
        [](Tx& tx) { Requests(tx, "s1", RequestState::kOpen); },
        [](Tx& tx) { RequestsAfter(tx, "s1", 0, 10); },
        [](Tx& tx) { OpenRequestsOf(tx, "r1"); },
    };
    for (const auto& read : reads) {
      // The read runs inside Failure, so an error raised in the transaction can be compared as a
      // value and the loop can go on to the next read.
      auto err = Failure([&] { Read(read); });
      EXPECT_EQ(err.text(), c.error);
    }
    Read([&](Tx& tx) {
      // Reads that do not meet the row, and the wait list that reads no questions, still work.
      EXPECT_TRUE(Request(tx, "s1", "rq_0"));
      // With limit 1 after position 0 the read returns rq_0 at position 1 and never reaches rq_1
      // at position 2. A read that decoded one row beyond its limit would fail here.
      EXPECT_EQ(RequestsAfter(tx, "s1", 0, 1).size(), 1u);
      // Both rows count as waits, the damaged one included, so a run's waits stay visible even
      // when a question cannot be decoded.
      EXPECT_EQ(RequestWaits(tx, "r1").size(), 2u);
    });
  }
  // A syntax fault keeps the reader's failure as the cause.
  Write([&](Tx& tx) { SetColumn(tx, "questions", "[1,"); });
  auto err = Failure([&] { Read([](Tx& tx) { Requests(tx, "s1", RequestState::kUnset); }); });
  // The row still has the unreadable answers of the last case, but those are well-formed JSON of
  // the wrong kind. Finding a syntax error therefore also shows that the questions are decoded
  // before the answers.
  EXPECT_NE(base::As<base::json::SyntaxError>(err.e), nullptr) << err.text();
}

// What a stored text of each JSON column reads back as, written again: kRefused when every read
// of the row fails, kNone when the column reads as none. The texts are those this writer stores
// and those an older or foreign writer might have left.
TEST_F(RequestTest, StoredJSONReadBack) {
  // Both markers are plain words in angle brackets, which no JSON text equals, so neither can be
  // mistaken for a value read back.
  constexpr const char* kRefused = "<refused>";
  constexpr const char* kNone = "<none>";
  struct Case {
    const char* column;
    std::string stored;
    std::string want;
  };
  // The members come without their braces so that a case can append further ones: "[{" + q + "}]"
  // is the smallest readable list.
  const std::string q = R"("id":"q","text":"t")";
  // What that smallest question looks like when written again: an absent list of options becomes
  // null and absent flags become false, while the empty header is left out.
  const std::string bare_q =
      R"([{"id":"q","text":"t","options":null,"multi_select":false,"allow_other":false}])";
  // A repeated member takes its last value, so the ids "a" then "q" read as q. Text that is not
  // valid JSON or UTF-8 is refused even inside an unknown member, as with 1e999 under x, because
  // the whole text is parsed before unknown members are passed over.
  const Case cases[] = {
      // Questions: members missing or null read as empty, unknown ones are passed over, names
      // match exactly; anything else fails the row.
      {"questions", "[]", "[]"},
      {"questions", "[{" + q + "}]", bare_q},
      {"questions", " [ {\"text\" : \"t\", \"id\" : \"q\"} ]\n", bare_q},
      {"questions",
       "[{" + q +
           R"(,"header":null,"options":null,"multi_select":null,"allow_other":true,)"
           R"("ID":5,"Text":[],"extra":{"x":[1,null]}}])",
       R"([{"id":"q","text":"t","options":null,"multi_select":false,"allow_other":true}])"},
      {"questions",
       "[{" + q + R"(,"options":[{},{"label":"a","description":null,"preview":"p","x":1}]}])",
       R"([{"id":"q","text":"t","options":[{"label":""},{"label":"a","preview":"p"}],)"
       R"("multi_select":false,"allow_other":false}])"},
      {"questions", R"([{"id":"a","id":"q","text":"t"}])", bare_q},
      {"questions", R"([{"id":"\u0071","text":"\ud83d\ude00 \u00e9"}])",
       "[{\"id\":\"q\",\"text\":\"\xf0\x9f\x98\x80 \xc3\xa9\",\"options\":null,"
       "\"multi_select\":false,\"allow_other\":false}]"},
      {"questions", "[{" + q + R"(,"options":[null]}])", kRefused},
      {"questions", "[{" + q + R"(,"options":{}}])", kRefused},
      {"questions", "[{" + q + R"(,"options":["a"]}])", kRefused},
      {"questions", "[{" + q + R"(,"options":[{"label":5}]}])", kRefused},
      {"questions", "[{" + q + R"(,"multi_select":"yes"}])", kRefused},
      {"questions", "[{" + q + R"(,"allow_other":0}])", kRefused},
      {"questions", "[{" + q + R"(,"header":["h"]}])", kRefused},
      {"questions", "[{" + q + "},5]", kRefused},
      {"questions", "[{" + q + "},null]", kRefused},
      {"questions", "[{" + q + "},{}]", kRefused},
      {"questions", "[{" + q + "}] []", kRefused},
      {"questions", "[{" + q + R"(,"x":[}]}])", kRefused},
      {"questions", "[{" + q + R"(,"x":1e999}])", kRefused},
      {"questions", "[{" + q + ",\"header\":\"\xff\"}]", kRefused},
      {"questions", R"([{"id":"q","text":"\ud800"}])", kRefused},
      {"questions", "[{" + q + ",\"header\":\"a\x01\"}]", kRefused},
      {"questions", "", kRefused},
      {"questions", "{" + q + "}", kRefused},
      // Answers: a missing or null list of selections or text is absent; a present one, even
      // empty, is kept.
      {"answers", R"([{"question_id":"q"}])", R"([{"question_id":"q"}])"},
      {"answers", R"([{"question_id":"q","selections":null,"text":null}])",
       R"([{"question_id":"q"}])"},
      {"answers", R"([{"question_id":"q","selections":[],"text":""}])",
       R"([{"question_id":"q","selections":[],"text":""}])"},
      {"answers", R"([{"question_id":"q","selections":["a",""],"text":"o","x":null}])",
       R"([{"question_id":"q","selections":["a",""],"text":"o"}])"},
      {"answers", R"([{"question_id":"q","selections":[null]}])", kRefused},
      {"answers", R"([{"question_id":"q","selections":["a",1]}])", kRefused},
      {"answers", R"([{"question_id":"q","selections":"a"}])", kRefused},
      {"answers", R"([{"question_id":"q","text":5}])", kRefused},
      {"answers", R"([{"question_id":"q","text":[]}])", kRefused},
      {"answers", R"([{"question_id":5}])", kRefused},
      {"answers", R"([{"question_id":null}])", kRefused},
      {"answers", "null", kRefused},
      // Choices: anything but a list of texts (or null) reads as none.
      {"choices", "null", "[]"},
      {"choices", "[]", "[]"},
      {"choices", R"( ["a",""] )", R"(["a",""])"},
      {"choices", R"(["a",null])", "[]"},
      {"choices", R"(["a",1])", "[]"},
      {"choices", R"("a")", "[]"},
      {"choices", "{}", "[]"},
      {"choices", "", "[]"},
      {"choices", "[\"\xff\"]", "[]"},
      {"choices", R"(["\ud800"])", "[]"},
      {"choices", R"(["a"] [])", "[]"},
      // The detail: one member of another kind makes it none.
      {"detail", "{}", "{}"},
      {"detail", R"({"tool":"t","paths":["a"],"review":true,"x":{},"Tool":5})",
       R"({"tool":"t","paths":["a"],"review":true})"},
      {"detail", R"({"tool":null,"paths":null,"review":null,"agents":[]})", "{}"},
      {"detail", "null", kNone},
      {"detail", "[]", kNone},
      {"detail", R"({"tool":5})", kNone},
      {"detail", R"({"paths":[null]})", kNone},
      {"detail", R"({"agents_unknown":["a",2]})", kNone},
      {"detail", R"({"actions":"a"})", kNone},
      {"detail", R"({"review":1})", kNone},
      {"detail", "{\"tool\":\"\xff\"}", kNone},
      {"detail", "{} x", kNone},
      {"detail", "", kNone},
  };
  Write([&](Tx& tx) { AddRequest(tx, "rq_1", "s1", "r1", RequestState::kOpen, 1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.stored);
    Write([&](Tx& tx) {
      // All four columns are reset before one is set, so a result can come only from the case at
      // hand. Choices goes back to the JSON text null, the form the writer stores for an empty
      // list, and the others to NULL.
      tx.Exec(
          "UPDATE session_request SET questions = NULL, answers = NULL, choices = 'null', "
          "detail = NULL");
      SetColumn(tx, c.column, c.stored.c_str());
    });
    std::string got;
    try {
      Read([&](Tx& tx) {
        std::optional<model::Request> r = Request(tx, "s1", "rq_1");
        // A failed assertion leaves only this callback; got then stays empty and the comparison
        // after it fails as well.
        ASSERT_TRUE(r);
        const std::string column = c.column;
        if (column == "questions") got = model::JSONText(r->Questions);
        if (column == "answers") got = model::JSONText(r->Answers);
        if (column == "choices") got = model::JSONText(r->Choices);
        if (column == "detail") got = r->Detail ? model::JSONText(*r->Detail) : kNone;
      });
    } catch (const base::Error& e) {
      // The row's own failure, not some other one.
      got = e.text().starts_with("session request ") ? kRefused : e.text();
    }
    // An error that does not start with the request prefix is kept as its own text in got, so an
    // unrelated failure shows its message here instead of passing as a refusal.
    EXPECT_EQ(got, c.want);
  }
}

// Tries every pairing, 3 choices by 5 details, so that both columns are damaged at once and
// neither failure can depend on the other column being readable.
TEST_F(RequestTest, UnreadableChoicesAndDetailDoNotFailARead) {
  const char* choices[] = {"x", "{}", R"(["a",1])"};
  const char* details[] = {"{", "[]", R"({"review":"yes"})", R"({"paths":"a"})", "null"};
  Write([&](Tx& tx) { AddRequest(tx, "rq_1", "s1", "r1", RequestState::kOpen, 1); });
  for (const char* c : choices) {
    for (const char* d : details) {
      SCOPED_TRACE(std::string(c) + " " + d);
      Write([&](Tx& tx) {
        SetColumn(tx, "choices", c);
        SetColumn(tx, "detail", d);
      });
      Read([&](Tx& tx) {
        auto got = Request(tx, "s1", "rq_1");
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->Choices.empty());
        EXPECT_FALSE(got->Detail);
      });
    }
  }
}

// Each case spoils one thing in an otherwise complete request, so the message can only come from
// that part. Positions in the messages count from 0.
TEST_F(RequestTest, WritersRefuseWhatTheReaderWouldRefuse) {
  struct Case {
    const char* name;
    std::function<void(model::Request&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"question without id", [](model::Request& q) { q.Questions[0].ID.clear(); },
       "session request rq_new: question 0 has no id"},
      {"question without text",
       [](model::Request& q) {
         // Full already has one question, so the added one, with an id but an empty text, is
         // reported as question 1.
         q.Questions.push_back({"q2", "", "", {}});
       },
       "session request rq_new: question 1 has no text"},
      {"answer without question", [](model::Request& q) { q.Answers[1].QuestionID.clear(); },
       "session request rq_new: answer 1 has no question_id"},
      {"choice not UTF-8", [](model::Request& q) { q.Choices = {"ok\xff"}; },
       "session request rq_new: choices are not valid UTF-8"},
      {"question not UTF-8", [](model::Request& q) { q.Questions[0].Header = "\xc3"; },
       "session request rq_new: questions are not valid UTF-8"},
      {"detail not UTF-8", [](model::Request& q) { q.Detail->Diff = "\xff"; },
       "session request rq_new: detail is not valid UTF-8"},
  };
  // A valid neighbour that must survive the refusals; it is also the second row in the count at
  // the end of the test.
  Insert(Bare("rq_0", "r1", 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request q = Full();
    // Only the id changes and the ext id stays that of Full. The later insert of Full would break
    // the unique key if any of these refused requests had been stored.
    q.ID = "rq_new";
    c.spoil(q);
    auto err = Failure([&] { Insert(q); });
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(Column("rq_new", "id"), "<no row>");
  }
  // An update may not store an answer without its question either; the row stays as it was.
  model::Request full = Full();
  Insert(full);
  model::Request changed = full;
  changed.Answers.push_back({"", std::nullopt, std::string("x")});
  // The state changes along with the bad answer, so an update that wrote some columns before
  // refusing would be noticed.
  changed.State = RequestState::kCancelled;
  auto err = Failure([&] { Write([&](Tx& tx) { UpdateRequest(tx, changed); }); });
  // Full has two answers, so the appended one is number 2.
  EXPECT_EQ(err.text(), "session request rq_full: answer 2 has no question_id");
  Read([&](Tx& tx) {
    auto all = Requests(tx, "s1", RequestState::kUnset);
    ASSERT_EQ(all.size(), 2u);
    // Newest first puts rq_full, created at 100, ahead of rq_0, created at 1.
    EXPECT_EQ(all[0].State, RequestState::kAnswered);
    EXPECT_EQ(all[0].Answers.size(), 2u);
  });
}

// Passes UpdateRequest a record that differs from the stored one in fixed and changeable fields
// alike, then checks that only the changeable ones arrive. The second half covers the detail,
// which has a writer of its own.
TEST_F(RequestTest, UpdatesRewriteOnlyWhatARequestMayChange) {
  model::Request q = Bare("rq_1", "r1", 10);
  q.TurnID = "tu_1";
  q.Choices = {"yes"};
  q.Questions = {{"q1", "Which?", "", {}, false, true}};
  Insert(q);
  model::Request changed = Full();
  changed.ID = "rq_1";
  changed.Kind = "other";
  changed.Text = "changed";
  changed.TurnID = "tu_2";
  changed.CreatedAt = base::FromUnixMilli(99);
  changed.Questions.clear();
  // An update does not store a detail and the inserted row has none, so the expected record,
  // copied from this one, must not have one either.
  changed.Detail.reset();
  Write([&](Tx& tx) { UpdateRequest(tx, changed); });
  // Starts from the changed record and puts back each field fixed at insert. What remains from the
  // change is the state, the answer, the resolution time, the position, the answers and the
  // closing reason.
  model::Request want = changed;
  want.SessionID = q.SessionID;
  want.RuntimeID = q.RuntimeID;
  want.ExtID = q.ExtID;
  want.Kind = q.Kind;
  want.Text = q.Text;
  want.TurnID = q.TurnID;
  want.Choices = q.Choices;
  want.CreatedAt = q.CreatedAt;
  want.Questions = q.Questions;
  Read([&](Tx& tx) { ExpectSame(want, *Request(tx, "s1", "rq_1")); });

  model::RequestDetail d;
  d.Folder = "/work";
  d.Harness = "echo";
  Write([&](Tx& tx) { UpdateRequestDetail(tx, "rq_1", d); });
  // Only the members that were set are written, so a detail with a folder and a harness has just
  // these two keys.
  EXPECT_EQ(Column("rq_1", "detail"), R"({"folder":"/work","harness":"echo"})");
  Read([&](Tx& tx) { EXPECT_EQ(Request(tx, "s1", "rq_1")->Detail->Harness, "echo"); });
  Write([&](Tx& tx) { UpdateRequestDetail(tx, "rq_1", std::nullopt); });
  // No detail is stored as NULL and not as an empty object, which would read back as a detail that
  // is present but empty.
  EXPECT_EQ(Column("rq_1", "detail"), "<null>");

  // Clearing: no answers and no reason are NULL again.
  changed.Answers.clear();
  changed.ClosedReason.clear();
  changed.AnswerChoice.reset();
  Write([&](Tx& tx) { UpdateRequest(tx, changed); });
  EXPECT_EQ(Column("rq_1", "answers"), "<null>");
  EXPECT_EQ(Column("rq_1", "closed_reason"), "<null>");
  EXPECT_EQ(Column("rq_1", "answer_choice"), "<null>");
}

// Creation times and positions are set at odds, so a list sorted by the wrong one fails. By time,
// newest first, the order begins c, d, a, b, e; by position it is c, a, e, d, b, then h.
TEST_F(RequestTest, ListsAndTheirOrders) {
  auto add = [&](const std::string& id, const std::string& runtime, int64_t created,
                 RequestState state, int64_t seq, const char* kind) {
    model::Request q = Bare(id, runtime, created);
    q.State = state;
    q.Seq = seq;
    q.Kind = kind;
    // Only open requests get a turn, named after their id, so the wait list can be checked for
    // carrying the turn of the right row.
    q.TurnID = state == RequestState::kOpen ? "tu_" + id : "";
    Insert(q);
  };
  // Inserted before rq_a with the same creation time, so the tie must be settled by id and not by
  // the order of insertion.
  add("rq_b", "r1", 100, RequestState::kAnswered, 5, "question");
  add("rq_a", "r2", 100, RequestState::kAnswered, 2, "question");
  add("rq_c", "r1", 300, RequestState::kOpen, 1, "permission");
  // Open and on r1 but an approval: it belongs in the session's lists and must stay out of the
  // run's open requests and waits.
  add("rq_d", "r1", 200, RequestState::kOpen, 4, "approval");
  add("rq_e", "r1", 50, RequestState::kExpired, 3, "question");
  // The newest request of all, but in session s2, so any list of s1 that ignored the session would
  // start with it.
  add("rq_f", "r3", 500, RequestState::kOpen, 6, "question");
  // A hand-off: a state the schema allows and no enumerator names.
  Write([&](Tx& tx) { AddRequest(tx, "rq_h", "s1", "r1", static_cast<RequestState>(5), 7); });
  using V = std::vector<std::string>;
  Read([&](Tx& tx) {
    // Asking for every state includes the row whose state has no enumerator; a filter built from
    // the named states would lose it.
    EXPECT_EQ(IDs(Requests(tx, "s1", RequestState::kUnset)),
              (V{"rq_c", "rq_d", "rq_a", "rq_b", "rq_e", "rq_h"}));
    EXPECT_EQ(IDs(Requests(tx, "s1", RequestState::kOpen)), (V{"rq_c", "rq_d"}));
    EXPECT_EQ(IDs(Requests(tx, "s1", RequestState::kAnswered)), (V{"rq_a", "rq_b"}));
    EXPECT_EQ(IDs(Requests(tx, "s1", static_cast<RequestState>(5))), V{"rq_h"});
    // The position is exclusive: after 1, rq_c at position 1 is skipped, and the limit of 3 takes
    // positions 2, 3 and 4, leaving 5 and 7 for a next call.
    EXPECT_EQ(IDs(RequestsAfter(tx, "s1", 1, 3)), (V{"rq_a", "rq_e", "rq_d"}));
    // Asking after the last position of the session gives an empty list, the end for a caller that
    // pages by position.
    EXPECT_EQ(IDs(RequestsAfter(tx, "s1", 7, 3)), V{});
    EXPECT_EQ(IDs(OpenRequestsOf(tx, "r1")), V{"rq_c"});
    EXPECT_EQ(IDs(OpenRequestsOf(tx, "r2")), V{});
    auto waits = RequestWaits(tx, "r1");
    // Must stop the callback on a mismatch, since the checks after it index the first wait.
    ASSERT_EQ(IDs(waits), V{"rq_c"});
    EXPECT_EQ(waits[0].TurnID, "tu_rq_c");
    EXPECT_EQ(waits[0].State, RequestState::kOpen);
    EXPECT_EQ(waits[0].RuntimeID, "r1");
    EXPECT_EQ(waits[0].Text, "");  // only the wait's own fields
  });
}

}  // namespace
}  // namespace quav::session::dal
