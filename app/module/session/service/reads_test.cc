/*
 * Runs the session reads through the service against stored rows, and checks how rows are packed
 * into API records. The fixture's helpers write messages, turns and requests straight into the
 * store, one commit each, and return the position taken, so a page can be compared with known
 * positions. Such a write bypasses the service, so a waiting read learns of it when the test
 * notifies the session by hand. The packing tests use no store: they fill a row, pack it and
 * compare the JSON, where a key that must be absent counts as much as a value that must be
 * present.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/dal/message.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/approvals_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// Every test here calls Begin() before it touches the store or the service. The Add helpers differ
// in the kind of row they write, but all take positions from the session's one sequence.
class ReadsTest : public ApprovalsTest {
 protected:
  // A stored message of the session; its position.
  int64_t AddMessage(const std::string& text) {
    // Set inside the transaction and read after the commit; the position leaves the lambda through
    // this variable.
    int64_t seq = 0;
    st_->Commit([&](store::Tx& tx) {
      model::Message m;
      m.ID = "ms_" + std::to_string(++made_);
      m.SessionID = kSession;
      m.RuntimeID = kRuntime;
      m.ExtID = "agent-" + m.ID;
      m.Author = model::Author::kAgent;
      m.Text = text;
      m.Revision = 1;
      m.Final = true;
      m.CreatedAt = m.UpdatedAt = clock_.Now();
      // The position is taken in the transaction that inserts the row, so the two are stored
      // together.
      m.Seq = seq = dal::NextSeq(tx, kSession);
      dal::InsertMessage(tx, m);
    });
    return seq;
  }
  // Takes the session, unlike the other helpers, because the usage test needs turns in two of
  // them. `copied` marks the turn as one a fork brought along.
  int64_t AddTurn(const std::string& session, bool copied = false) {
    int64_t seq = 0;
    st_->Commit([&](store::Tx& tx) {
      model::Turn t;
      t.ID = "tu_" + std::to_string(++made_);
      t.SessionID = session;
      t.RuntimeID = kRuntime;
      t.ExtID = "t" + std::to_string(made_);
      t.State = model::TurnState::kEnded;
      // The clock steps one second after the commit, so a time read once this helper returns is
      // later than this turn and equal to the opening of the next.
      t.OpenedAt = clock_.Now();
      t.Copied = copied;
      t.Seq = seq = dal::NextSeq(tx, session);
      dal::InsertTurn(tx, t);
    });
    clock_.Advance(base::kSecond);  // turns open one after another
    return seq;
  }
  int64_t AddRequest() {
    int64_t seq = 0;
    st_->Commit([&](store::Tx& tx) {
      model::Request q;
      q.ID = "rq_" + std::to_string(++made_);
      q.SessionID = kSession;
      q.RuntimeID = kRuntime;
      q.ExtID = "q" + q.ID;
      q.Kind = "question";
      q.Text = "go on?";
      q.State = model::RequestState::kOpen;
      q.CreatedAt = clock_.Now();
      q.Seq = seq = dal::NextSeq(tx, kSession);
      dal::InsertRequest(tx, q);
    });
    return seq;
  }
  // The texts in page order. A missing list and an empty one both give an empty result, so tests
  // that care about the difference look at Items themselves.
  static std::vector<std::string> Texts(const api::ListMessagesResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Items.value_or(std::vector<std::shared_ptr<api::Message>>{})) {
      out.push_back(m->Text);
    }
    return out;
  }
  // A listing with the session id alone; each test sets just the fields it is about, and the rest
  // stay at the request's defaults.
  static api::ListMessagesRequest Listing() {
    api::ListMessagesRequest r;
    r.ID = kSession;
    return r;
  }

  // Shared by all three helpers, so no two rows of a test get the same number in their ids.
  int made_ = 0;
};

// Each case spoils one thing in a valid listing and names the refusal key it must give.
TEST_F(ReadsTest, ListMessagesRefusesBadPages) {
  Begin();
  struct Case {
    const char* name;
    std::function<void(api::ListMessagesRequest&)> edit;
    const char* key;
  };
  // The numbers sit just outside the accepted ranges: 0 and 501 around a limit of 1 to 500, -1 and
  // 30001 around a wait of 0 to 30000. A `before` of 5 is a fine value in itself and is refused
  // because `latest` is not set.
  const Case cases[] = {
      {"bad id", [](auto& r) { r.ID = "se/1"; }, "common.must_1_128_characters_letters"},
      {"after below 0", [](auto& r) { r.After = -1; }, "session.after_must_not_negative"},
      {"before below 0", [](auto& r) { r.Before = -1; }, "session.before_must_not_negative"},
      {"before without latest", [](auto& r) { r.Before = 5; }, "session.before_read_latest"},
      {"limit 0", [](auto& r) { r.Limit = 0; }, "session.limit_must_1"},
      {"limit 501", [](auto& r) { r.Limit = 501; }, "session.limit_must_1"},
      {"wait below 0", [](auto& r) { r.WaitMs = -1; }, "session.wait_ms_must_0_30000"},
      {"wait 30001", [](auto& r) { r.WaitMs = 30001; }, "session.wait_ms_must_0_30000"},
      {"no such session", [](auto& r) { r.ID = "se_00000000000000000000000000000009"; },
       "session.no_session_device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit cannot carry over and cause the next refusal.
    api::ListMessagesRequest r = Listing();
    c.edit(r);
    EXPECT_EQ(RefusalOf([&] { svc_->reads().ListMessages(base::Context(), r); }), c.key);
  }
  // The table has already required that limit 0 is refused; this looks at the message text, which
  // must tell the caller the whole range.
  try {
    api::ListMessagesRequest r = Listing();
    r.Limit = 0;
    svc_->reads().ListMessages(base::Context(), r);
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("limit must be 1 to 500"));
  }
}

TEST_F(ReadsTest, ListMessagesPagesForwardAndBackward) {
  Begin();
  std::vector<int64_t> seq;
  // seq[i] is the position of message "m<i>", which lets the pages below be checked by index.
  for (int i = 0; i < 10; ++i) seq.push_back(AddMessage("m" + std::to_string(i)));

  api::ListMessagesRequest r = Listing();
  // With no `after` the listing starts at the oldest message. Four of ten fit, m0 to m3, and
  // `next` is the position of the last one returned, ready to be passed back as `after`.
  r.Limit = 4;
  api::ListMessagesResult page = svc_->reads().ListMessages(base::Context(), r);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(page.Next, seq[3]);
  r.After = page.Next;
  page = svc_->reads().ListMessages(base::Context(), r);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"m4", "m5", "m6", "m7"}));
  // Past the end with no wait: an empty page at once, next where it was.
  r.After = seq[9];
  page = svc_->reads().ListMessages(base::Context(), r);
  // The list must be there though it is empty: the JSON below shows "items":[] and not a missing
  // key.
  ASSERT_TRUE(page.Items);
  EXPECT_TRUE(page.Items->empty());
  EXPECT_EQ(page.Next, seq[9]);
  EXPECT_EQ(api::ToJSON(page), R"({"items":[],"next":)" + std::to_string(seq[9]) + "}");

  api::ListMessagesRequest latest = Listing();
  // Picks the newest three, yet returns them oldest first like a forward page.
  latest.Latest = true;
  latest.Limit = 3;
  page = svc_->reads().ListMessages(base::Context(), latest);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"m7", "m8", "m9"}));
  EXPECT_EQ(page.Next, seq[9]);
  // `before` is exclusive: seq[7] belongs to m7, so the three messages ahead of it are m4, m5 and
  // m6, and `next` is seq[6].
  latest.Before = seq[7];
  page = svc_->reads().ListMessages(base::Context(), latest);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"m4", "m5", "m6"}));
  EXPECT_EQ(page.Next, seq[6]);
}

// The three ways a poll can end: a change, its time running out, and its caller stopping. Each
// part starts the poll on a thread and acts once the poll's timer is set.
TEST_F(ReadsTest, ALongPollAnswersAtTheChangeOrAtTheEndOfItsWait) {
  Begin();
  const int64_t last = AddMessage("old");
  api::ListMessagesRequest r = Listing();
  // Starting after the last message leaves nothing to return, so the poll has to wait.
  r.After = last;
  r.WaitMs = 30000;

  // A message stored meanwhile answers the poll at once.
  std::optional<api::ListMessagesResult> got;
  // The thread writes `got` and the test reads it after join(), so no lock is needed.
  std::thread poll([&] { got = svc_->reads().ListMessages(base::Context(), r); });
  // Without this the message could be stored before the poll's first read, which would find it
  // without ever waiting.
  clock_.AwaitSleepers(1);  // the poll's timer
  AddMessage("new");
  // AddMessage wrote past the service, so the change has to be signalled here. The test's clock
  // stands still, so the poll would otherwise neither wake nor time out.
  ApprovalsPeer::Notify(*svc_, kSession);
  poll.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"new"}));

  // No change: the empty page when the wait ends.
  r.After = got->Next;
  // Cleared so that the checks below cannot pass on the former poll's result.
  got.reset();
  // The earlier thread has been joined; assigning to one that is still joinable would end the
  // process.
  poll = std::thread([&] { got = svc_->reads().ListMessages(base::Context(), r); });
  clock_.AwaitSleepers(1);
  // Exactly the 30000 ms asked for. The step must come after the timer is set, or the timer would
  // start from the later time and never fire.
  clock_.Advance(30 * base::kSecond);
  poll.join();
  ASSERT_TRUE(got && got->Items);
  EXPECT_TRUE(got->Items->empty());
  EXPECT_EQ(got->Next, r.After.value());

  // The caller's end ends it too, with no failure.
  std::stop_source caller;
  got.reset();
  poll =
      std::thread([&] { got = svc_->reads().ListMessages(base::Context(caller.get_token()), r); });
  clock_.AwaitSleepers(1);
  // The clock is not moved and nothing is stored, so the stop request is what ends this wait.
  caller.request_stop();
  poll.join();
  ASSERT_TRUE(got && got->Items);
  EXPECT_TRUE(got->Items->empty());
}

// The rows are interleaved on purpose, in the order m1, t1, q1, m2, t2, t3, q2, m3, so each read
// has to skip the other kinds.
TEST_F(ReadsTest, MessagesTurnsAndRequestsAfterAPosition) {
  Begin();
  const int64_t m1 = AddMessage("first");
  const int64_t t1 = AddTurn(kSession);
  const int64_t q1 = AddRequest();
  const int64_t m2 = AddMessage("second");
  const int64_t t2 = AddTurn(kSession);
  const int64_t t3 = AddTurn(kSession);
  const int64_t q2 = AddRequest();
  const int64_t m3 = AddMessage("third");

  // Messages share the session's positions with turns and requests: a page after one of those
  // begins at the next message.
  Page<api::Message> messages = svc_->reads().MessagesAfter(kSession, 0, 2);
  ASSERT_EQ(messages.items.size(), 2u);
  EXPECT_EQ(messages.items[0]->Text, "first");
  EXPECT_EQ(messages.items[0]->Seq, m1);
  EXPECT_EQ(messages.items[1]->Seq, m2);
  EXPECT_EQ(messages.next, m2);
  // The position of a request works as a starting point for messages: after q1 come m2 and m3.
  messages = svc_->reads().MessagesAfter(kSession, q1, 10);
  ASSERT_EQ(messages.items.size(), 2u);
  EXPECT_EQ(messages.items[0]->Text, "second");
  EXPECT_EQ(messages.items[1]->Text, "third");
  EXPECT_EQ(messages.next, m3);
  // Nothing follows m3, so `next` repeats the position asked after and a follower keeps its place.
  messages = svc_->reads().MessagesAfter(kSession, m3, 10);
  EXPECT_TRUE(messages.items.empty());
  EXPECT_EQ(messages.next, m3);

  // Two of the three turns fit; feeding `next` back in gives the third without repeating t2.
  Page<api::Turn> turns = svc_->reads().TurnsAfter(kSession, 0, 2);
  ASSERT_EQ(turns.items.size(), 2u);
  EXPECT_EQ(turns.items[0]->Seq, t1);
  EXPECT_EQ(turns.items[1]->Seq, t2);
  EXPECT_EQ(turns.next, t2);
  turns = svc_->reads().TurnsAfter(kSession, turns.next, 2);
  ASSERT_EQ(turns.items.size(), 1u);
  EXPECT_EQ(turns.next, t3);
  turns = svc_->reads().TurnsAfter(kSession, t3, 2);
  EXPECT_TRUE(turns.items.empty());
  EXPECT_EQ(turns.next, t3);

  // The position is exclusive here too: asking after q1 leaves q2 alone.
  Page<api::HeldRequest> requests = svc_->reads().RequestsAfter(kSession, q1, 10);
  ASSERT_EQ(requests.items.size(), 1u);
  EXPECT_EQ(requests.items[0]->Seq, q2);
  EXPECT_EQ(requests.next, q2);
  requests = svc_->reads().RequestsAfter(kSession, q2, 10);
  EXPECT_TRUE(requests.items.empty());
  EXPECT_EQ(requests.next, q2);

  // An id of the right form with no session behind it; all three reads must refuse it and not
  // return an empty page.
  const std::string missing = "se_00000000000000000000000000000009";
  EXPECT_EQ(RefusalOf([&] { svc_->reads().MessagesAfter(missing, 0, 10); }),
            "session.no_session_device");
  EXPECT_EQ(RefusalOf([&] { svc_->reads().TurnsAfter(missing, 0, 10); }),
            "session.no_session_device");
  EXPECT_EQ(RefusalOf([&] { svc_->reads().RequestsAfter(missing, 0, 10); }),
            "session.no_session_device");
}

TEST_F(ReadsTest, UsageTurnsAndHolds) {
  Begin();
  const std::string other = "se_00000000000000000000000000000002";
  // Archived, and with a purpose, to show that such a session's turns still count as usage and
  // that its own facts travel with them.
  AddSession(other, model::State::kArchived, "echo", std::nullopt, "secretary");
  AddTurn(kSession);  // before since
  // No time passes before the next turn, so that one opens exactly at `since` and tests that the
  // bound is inclusive.
  const base::Time since = clock_.Now();
  AddTurn(kSession);
  AddTurn(other);
  AddTurn(other, /*copied=*/true);  // a fork's copy is no usage
  AddTurn(kSession);

  std::vector<std::shared_ptr<api::UsageTurn>> got = svc_->reads().UsageTurns(since);
  // The five turns open at seconds 0 to 4 and `since` is second 1. Second 0 is too early and
  // second 3 is the copy, which leaves 4, 2 and 1.
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::string> sessions{got[0]->Session, got[1]->Session, got[2]->Session};
  EXPECT_EQ(sessions, (std::vector<std::string>{kSession, other, kSession}));  // newest first
  // The session list reads the same in both directions, so it takes this comparison to prove
  // newest first.
  EXPECT_GT(got[0]->Turn->OpenedAt, got[2]->Turn->OpenedAt);
  EXPECT_EQ(got[0]->Device, st_->DeviceID());
  ASSERT_TRUE(got[0]->Shown && got[1]->Shown);
  EXPECT_EQ(got[0]->Shown->Title, "t");
  EXPECT_EQ(got[0]->Shown->State, api::SessionState::ACTIVE);
  EXPECT_EQ(got[0]->Shown->Harness, "echo");
  EXPECT_FALSE(got[0]->Shown->Purpose);
  EXPECT_EQ(got[1]->Shown->State, api::SessionState::ARCHIVED);
  EXPECT_EQ(got[1]->Shown->Purpose, "secretary");
  EXPECT_FALSE(got[0]->Starter);

  // Unlike the reads above, an unknown session is answered with false and not refused.
  EXPECT_TRUE(svc_->reads().Holds(kSession));
  EXPECT_FALSE(svc_->reads().Holds("se_00000000000000000000000000000009"));
}

// ---- packing ----

nlohmann::json JSONOf(const auto& record) { return nlohmann::json::parse(api::ToJSON(record)); }

// One row with nearly every field filled is packed as a person's, the host's and an agent's
// message, so what differs between the results comes from the author.
TEST(PackTest, AMessageCarriesWhatItsAuthorMayCarry) {
  model::Message m;
  m.ID = "ms_1";
  m.RuntimeID = "rt_1";
  m.Text = "hello";
  m.Revision = 2;
  m.CreatedAt = m.UpdatedAt = base::FromUnixMilli(1'800'000'000'123);
  m.Seq = 9;
  // Stored on every row, shown by author.
  m.AuthorAccountID = "acc";
  m.FromAgent = "mia";
  m.FromTitle = "a title";
  m.ViaRun = "run_1";
  m.QuoteID = "ms_0";
  m.QuoteExcerpt = "earlier";
  // These columns hold JSON as text; the checks below expect it as real arrays and objects in the
  // record, not as quoted strings.
  m.SessionRefs = R"([{"id":"se_2","title":"other"}])";
  m.People = R"([{"username":"ann"},{"username":"bo","account_id":"a2"}])";
  m.Memory = R"({"injection_id":"in_1"})";
  m.HostKind = "note";
  m.HostRef = "ref";
  m.HostArgs = R"({"model":"x"})";
  m.Actions = R"([{"kind":"set_model","value":"y"},{"kind":"compact"}])";

  m.Author = model::Author::kPerson;
  nlohmann::json person = JSONOf(*PackMessage(m));
  EXPECT_EQ(person["created_at"], "2027-01-15T08:00:00.123Z");
  // TurnID is still empty, and an empty one is left out.
  EXPECT_FALSE(person.contains("turn_id"));
  EXPECT_EQ(person["author_account_id"], "acc");
  // Without the session it came from, who sent it means nothing.
  EXPECT_FALSE(person.contains("from_session"));
  EXPECT_FALSE(person.contains("from_agent"));
  EXPECT_FALSE(person.contains("from_title"));
  EXPECT_EQ(person["via_run"], "run_1");
  EXPECT_EQ(person["via_title"], "");  // as stored, even empty
  EXPECT_EQ(person["quote"], nlohmann::json::parse(R"({"id":"ms_0","excerpt":"earlier"})"));
  // The stored object has just the injection id; the two missing lists are filled in as empty.
  EXPECT_EQ(person["memory"],
            nlohmann::json::parse(R"({"chosen":[],"recalled":[],"injection_id":"in_1"})"));
  EXPECT_EQ(person["session_refs"], nlohmann::json::parse(R"([{"id":"se_2","title":"other"}])"));
  EXPECT_EQ(person["people"],
            nlohmann::json::parse(R"([{"username":"ann"},{"username":"bo","account_id":"a2"}])"));
  for (const char* key : {"host_kind", "host_ref", "host_args", "actions"}) {
    EXPECT_FALSE(person.contains(key)) << key;
  }
  // With the session present, the agent stored all along now shows as well.
  m.FromSession = "se_3";
  m.TurnID = "tu_1";
  person = JSONOf(*PackMessage(m));
  EXPECT_EQ(person["from_session"], "se_3");
  EXPECT_EQ(person["from_agent"], "mia");
  EXPECT_EQ(person["turn_id"], "tu_1");

  // The person's fields are still on the row, so their absence below is the packing's doing.
  m.Author = model::Author::kHost;
  nlohmann::json host = JSONOf(*PackMessage(m));
  EXPECT_EQ(host["host_kind"], "note");
  EXPECT_EQ(host["host_ref"], "ref");
  EXPECT_EQ(host["host_args"], nlohmann::json::parse(R"({"model":"x"})"));
  EXPECT_EQ(host["actions"],
            nlohmann::json::parse(R"([{"kind":"set_model","value":"y"},{"kind":"compact"}])"));
  for (const char* key : {"author_account_id", "from_session", "via_run", "quote", "memory",
                          "session_refs", "people"}) {
    EXPECT_FALSE(host.contains(key)) << key;
  }

  m.Author = model::Author::kAgent;
  nlohmann::json agent = JSONOf(*PackMessage(m));
  std::vector<std::string> keys;
  for (const auto& [k, v] : agent.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The full list of keys, so a field that starts to leak into agent messages fails here. turn_id
  // is among them because it was set above.
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "created_at", "final", "id", "revision",
                                            "runtime_id", "seq", "text", "turn_id", "updated_at"}));
}

// Packs a bare turn and then a full one, to tell fields left out when unset from those that always
// show.
TEST(PackTest, ATurnShowsWhatItStored) {
  model::Turn t;
  t.ID = "tu_1";
  t.RuntimeID = "rt_1";
  t.ExtID = "t1";
  t.State = model::TurnState::kRunning;
  t.OpenedAt = base::FromUnixMilli(1'800'000'000'000);
  t.EndReason = model::EndReason::kUnknown;
  nlohmann::json bare = JSONOf(*PackTurn(t));
  // Lists show as empty arrays, while the single values below are left out.
  EXPECT_EQ(bare["injections"], nlohmann::json::array());
  EXPECT_EQ(bare["memory_refs"], nlohmann::json::array());
  for (const char* key : {"ended_at", "error", "source", "end_reason", "usage", "started_by",
                          "copied", "context_tokens", "context_window", "model"}) {
    EXPECT_FALSE(bare.contains(key)) << key;
  }

  // A running turn shows no end reason, whatever an earlier write left.
  t.EndReason = static_cast<model::EndReason>(2);
  EXPECT_FALSE(JSONOf(*PackTurn(t)).contains("end_reason"));
  // The stored end reason has not changed since the last check; ending the turn is what lets it
  // show, as the number 2.
  t.State = model::TurnState::kEnded;
  t.EndedAt = t.OpenedAt + base::kSecond;
  // Set but empty, which differs from unset: it must come out as "", where the bare turn had no
  // key.
  t.Error = "";
  t.Source = model::TurnSource::kHost;
  // In order: input 10, cache read 2, cache write 3, output 4, reasoning 5, and partial.
  t.Usage = model::Usage{10, 2, 3, 4, 5, true};
  // The first injection has no id and no ranking, and both keys are left out; the second has no
  // refs, and that list still shows as empty.
  t.Injections.push_back({"", {"mem_1@2"}, "", "submit", t.OpenedAt});
  t.Injections.push_back({"in_2", {}, "top", "prompt", t.OpenedAt});
  t.MemoryRefs = {"mem_1@2"};
  t.Copied = true;
  t.ContextTokens = 100;
  t.ContextWindow = 1000;
  t.Model = "echo-2";
  nlohmann::json full = JSONOf(*PackTurn(t));
  EXPECT_EQ(full["end_reason"], 2);
  EXPECT_EQ(full["error"], "");
  EXPECT_EQ(full["source"], 2);
  EXPECT_EQ(full["usage"], nlohmann::json::parse(R"({"input":10,"cache_read":2,"cache_write":3,
                                                     "output":4,"reasoning":5,"partial":true})"));
  EXPECT_EQ(full["injections"], nlohmann::json::parse(R"([
      {"refs":["mem_1@2"],"hook":"submit","at":"2027-01-15T08:00:00.000Z"},
      {"injection_id":"in_2","refs":[],"ranking":"top","hook":"prompt",
       "at":"2027-01-15T08:00:00.000Z"}])"));
  EXPECT_EQ(full["copied"], true);
  EXPECT_EQ(full["context_window"], 1000);
  EXPECT_EQ(full["model"], "echo-2");
}

// Goes from an open request with none of the optional parts to one with all of them.
TEST(PackTest, ARequestShowsItsQuestionsAnswersAndDetail) {
  model::Request q;
  q.ID = "rq_1";
  q.Kind = "approval";
  q.Text = "project DeleteSkill: the skill is gone";
  q.Choices = {"approve", "refuse"};
  q.State = model::RequestState::kOpen;
  q.RuntimeID = "rt_1";
  q.CreatedAt = base::FromUnixMilli(1'800'000'000'000);
  nlohmann::json bare = JSONOf(*PackRequest(q));
  for (const char* key : {"questions", "answers", "closed_reason", "turn_id", "resolved_at",
                          "detail", "answer_choice"}) {
    EXPECT_FALSE(bare.contains(key)) << key;
  }

  // Option a has an empty description and preview: the description is kept as "", the preview is
  // left out. The last two flags are multi_select and allow_other.
  q.Questions.push_back({"q1", "Which?", "", {{"a", "", ""}, {"b", "the b", "B!"}}, true, false});
  q.Answers.push_back({"q1", std::vector<std::string>{"a"}, std::nullopt});
  // The state stays open, yet the closing fields must show: unlike a turn's end reason, they do
  // not wait for the state.
  q.ClosedReason = "voided";
  q.ResolvedAt = q.CreatedAt;
  q.AnswerChoice = "approve";
  model::RequestDetail d;
  d.Operation = "project DeleteSkill";
  d.Agents = {"ann:mia"};
  d.Outcome = "voided: gone";
  q.Detail = d;
  nlohmann::json full = JSONOf(*PackRequest(q));
  EXPECT_EQ(full["questions"], nlohmann::json::parse(R"([{"id":"q1","text":"Which?","header":"",
      "options":[{"label":"a","description":""},{"label":"b","description":"the b","preview":"B!"}],
      "multi_select":true,"allow_other":false}])"));
  EXPECT_EQ(full["answers"], nlohmann::json::parse(R"([{"question_id":"q1","selections":["a"]}])"));
  EXPECT_EQ(full["closed_reason"], "voided");
  EXPECT_EQ(full["answer_choice"], "approve");
  // The whole object is compared, so a detail field left unset must not appear.
  EXPECT_EQ(full["detail"], nlohmann::json::parse(
                                R"({"operation":"project DeleteSkill","outcome":"voided: gone",
                                    "agents":["ann:mia"]})"));
}

}  // namespace
}  // namespace quav::session::service
