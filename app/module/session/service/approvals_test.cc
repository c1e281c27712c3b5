/*
 * Tests an approval from the moment an agent files a request to the moment its outcome is told to
 * the agent. Filing reads the target and its users through the scripted run_as_ and stores the
 * request; answering runs, voids or refuses it; a loop expires what nobody answered; and closed
 * outcomes go back as one host turn. The fixture shares the store st_, the service svc_ and the
 * hand-driven clock_, so a test scripts run_as_ first, then files, answers or moves the clock, and
 * reads the stored rows back. Begin or BeginLive has to come before any of this. ApprovalsPeer
 * reaches the steps that the public calls do not expose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/service/approvals_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// Answers are scripted and calls counted under "METHOD path". The query belongs to the path, so a
// DELETE with "?force=true" is scripted under a key of its own and not under kDelete.
constexpr char kTarget[] = "GET /project/v1/skills/sk1";
constexpr char kUses[] = "GET /project/v1/skills/sk1/uses";
constexpr char kDelete[] = "DELETE /project/v1/skills/sk1";

// ---- filing ----

TEST_F(ApprovalsTest, FilingRefusesWhatNoApprovalMayBeAskedFor) {
  Begin();
  AddSession("se_00000000000000000000000000000002");  // it never ran
  // Each edit spoils one aspect of a filing that is otherwise good, so the expected key can only
  // come from that aspect.
  struct Case {
    const char* name;
    std::function<void(api::RequestApprovalRequest&)> edit;
    const char* key;
  };
  const Case cases[] = {
      {"no write meta", [](auto& r) { r.WriteMeta = nullptr; },
       "common.write_meta_command_id_required"},
      {"bad id", [](auto& r) { r.ID = "se 1"; }, "common.must_1_128_characters_letters"},
      {"no operation", [](auto& r) { r.Path = "/project/v1/nothing"; },
       "session.approval_no_operation"},
      {"wrong method", [](auto& r) { r.Method = "PUT"; }, "session.approval_no_operation"},
      {"agents never",
       [](auto& r) {
         r.Method = "POST";
         r.Path = "/identity/v1/me/delete";
       },
       "session.approval_never_agents"},
      {"not dangerous",
       [](auto& r) {
         r.Method = "GET";
         r.Path = "/session/v1/sessions/se_1";
       },
       "session.approval_not_dangerous"},
      {"body not JSON", [](auto& r) { r.Body = "{\"force\": tru"; },
       "session.approval_body_not_json"},
      {"two values", [](auto& r) { r.Body = "{} {}"; }, "session.approval_body_not_json"},
      {"no such session", [](auto& r) { r.ID = "se_00000000000000000000000000000009"; },
       "session.no_session_device"},
      {"never ran", [](auto& r) { r.ID = "se_00000000000000000000000000000002"; },
       "session.approval_no_run"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case files under its own command id, c0, c1 and so on, so no case can be taken for a
    // replay of an earlier one.
    api::RequestApprovalRequest r = Filing("c" + std::to_string(n++));
    c.edit(r);
    EXPECT_EQ(RefusalOf([&] { svc_->requests().RequestApproval(r); }), c.key);
  }
  // The refusals must leave no trace: no request row, no expiry for the loop to wait for, and no
  // call of the operation itself.
  EXPECT_TRUE(Requests().empty());
  st_->Read([&](store::Tx& tx) { EXPECT_FALSE(dal::NextApprovalExpiry(tx)); });
  EXPECT_EQ(run_as_.Count(kDelete), 0u);
}

TEST_F(ApprovalsTest, FilingKeepsTheWholeRequestAndAReplayAddsNothing) {
  Begin();
  // The record sits under a single "skill" member and its version is a JSON number; it is stored
  // below as the text "3".
  run_as_.Answer(kTarget, 200, R"({"skill": {"id": "sk1", "title": "Notes", "version": 3}})");
  run_as_.Answer(kUses, 200,
                 R"({"agents": [{"owner": "ann", "agent": "mia"}, {"owner": "", "agent": "bo"}],
                     "unknown": [{"owner": "cy", "agent": "zed"}]})");
  api::RequestApprovalRequest req =
      Filing("c1", "/project/v1/skills/sk1?force=true", " delete ", R"({"why": "old"})");
  // A byte that is no UTF-8 is dropped; a long name is cut at a character start.
  req.Tool = "\xff";
  // The bad byte and 150 two-byte characters go in. After the bad byte is dropped, 300 bytes
  // remain, of which the first 100 characters, or 200 bytes, are kept and an ellipsis is added.
  for (int i = 0; i < 150; ++i) req.Tool += "é";
  // Taken before the filing so that the expiry can be checked as this time plus kWait. The clock
  // stands still unless a test advances it.
  const base::Time filed = clock_.Now();
  api::RequestApprovalResult r = svc_->requests().RequestApproval(req);

  ASSERT_TRUE(r.Request);
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Request->State, api::HeldRequestState::OPEN);
  EXPECT_EQ(r.Request->Text, "project DeleteSkill (Notes): the skill is gone");
  model::Request q = Request(r.Request->ID);
  EXPECT_TRUE(q.ID.starts_with("rq_"));
  // The prefix "rq_" takes 3 characters, which leaves 32 for the rest of the id.
  EXPECT_EQ(q.ID.size(), 35u);
  EXPECT_EQ(q.Kind, "approval");
  // The external id is built from the command id, which ties the stored request to the command
  // that filed it.
  EXPECT_EQ(q.ExtID, "approval:c1");
  EXPECT_EQ(q.RuntimeID, kRuntime);
  EXPECT_EQ(q.Choices, (std::vector<std::string>{"approve", "refuse"}));
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "é";
  cut += "…";
  ASSERT_TRUE(q.Detail);
  EXPECT_EQ(q.Detail->Tool, cut);
  EXPECT_EQ(q.Detail->Operation, "project DeleteSkill");
  EXPECT_EQ(q.Detail->Danger, "the skill is gone");
  EXPECT_EQ(q.Detail->Target, "Notes");
  // An agent with an owner is written "owner:agent"; with an empty owner the agent's name stands
  // alone, as "bo" does here.
  EXPECT_EQ(q.Detail->Agents, (std::vector<std::string>{"ann:mia", "bo"}));
  EXPECT_EQ(q.Detail->AgentsUnknown, (std::vector<std::string>{"cy:zed"}));
  EXPECT_TRUE(q.Detail->Outcome.empty());
  model::Approval a = Approval(q.ID);
  // The method was given as " delete ": it is trimmed and put in upper case before it is stored,
  // unlike the path and body, which stay as they came.
  EXPECT_EQ(a.Method, "DELETE");
  EXPECT_EQ(a.Path, "/project/v1/skills/sk1?force=true");  // as the agent gave it
  EXPECT_EQ(a.Body, R"({"why": "old"})");
  EXPECT_EQ(a.Version, "3");
  EXPECT_EQ(a.Tool, cut);
  EXPECT_EQ(base::UnixMilli(a.ExpiresAt), base::UnixMilli(filed + kWait));
  EXPECT_TRUE(a.Outcome.empty());
  EXPECT_FALSE(a.Told);
  // The target and its users are read from the path alone, and nothing is run.
  EXPECT_EQ(run_as_.Count(kTarget), 1u);
  EXPECT_EQ(run_as_.Count(kUses), 1u);
  // Two calls in all, the target and its uses, so filing never sends the DELETE.
  EXPECT_EQ(run_as_.Calls().size(), 2u);

  // The identical request under the same command id gets its earlier receipt back, along with the
  // request filed the first time.
  api::RequestApprovalResult again = svc_->requests().RequestApproval(req);
  ASSERT_TRUE(again.Request && again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Request->ID, q.ID);
  EXPECT_EQ(Requests().size(), 1u);
  req.Body = "{}";  // the same command id with another request
  EXPECT_EQ(RefusalOf([&] { svc_->requests().RequestApproval(req); }),
            "common.command_id_was_already_used");
  EXPECT_EQ(Requests().size(), 1u);
}

// Covers how title and version are picked from the target's answer. An empty title gives way to
// the name, a lone member or one with a single companion is unwrapped, and a value that is no
// string is kept as its JSON text, so 12 becomes "12" and null becomes "null". An answer that is
// no object yields neither.
TEST_F(ApprovalsTest, TheTargetIsReadFromItsAnswer) {
  Begin();
  struct Case {
    const char* body;
    const char* title;
    const char* version;
  };
  const Case cases[] = {
      {R"({"id": "sk1", "name": "by name", "version": "7"})", "by name", "7"},
      {R"({"id": "sk1", "title": "", "name": "n", "version": 12})", "n", "12"},
      {R"({"skill": {"id": "sk1", "title": "wrapped"}, "more": true})", "wrapped", ""},
      // Three members: the object itself is the record.
      {R"({"skill": {"id": "sk1", "title": "x"}, "a": 1, "b": 2})", "", ""},
      {R"(["not", "an", "object"])", "", ""},
      {R"({"title": true, "version": null})", "true", "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The new script takes the place of the last case's answer to the same call, so it has to be
    // set before the filing that reads it.
    run_as_.Answer(kTarget, 200, c.body);
    api::RequestApprovalResult r =
        svc_->requests().RequestApproval(Filing("t" + std::to_string(n++)));
    ASSERT_TRUE(r.Request);
    EXPECT_EQ(Request(r.Request->ID).Detail->Target, c.title);
    EXPECT_EQ(Approval(r.Request->ID).Version, c.version);
  }
  // A target that does not answer 200 has no title: the text names the operation alone.
  run_as_.Answer(kTarget, 500, "{}");
  // The failed read does not stop the filing: the request is still made, with an empty version and
  // no bracketed title in its text.
  api::RequestApprovalResult r = svc_->requests().RequestApproval(Filing("t-failed"));
  EXPECT_EQ(r.Request->Text, "project DeleteSkill: the skill is gone");
  EXPECT_EQ(Approval(r.Request->ID).Version, "");
}

// ---- answering ----

TEST_F(ApprovalsTest, ApprovingRunsTheStoredRequestOnceAndClosesWithItsOutcome) {
  Begin();
  // The body is 1 + 1249 * 2 + 1 = 2500 bytes. A cut at 2000 bytes would split a character, since
  // the opening quote and 999 characters end at byte 1999, so the outcome keeps 1999 bytes and
  // then the ellipsis.
  std::string long_body = "\"";
  for (int i = 0; i < 1249; ++i) long_body += "ü";  // 2,499 bytes with the quote
  long_body += "\"";
  struct Case {
    const char* name;
    // The script runs at the start of its case, not when the table is built, because all cases
    // script the same DELETE and would otherwise overwrite one another.
    std::function<void()> script;
    std::string outcome;
  };
  const Case cases[] = {
      {"empty answer", [&] { run_as_.Answer(kDelete, 204, ""); }, "done"},
      {"answer body", [&] { run_as_.Answer(kDelete, 200, R"({"deleted":true})"); },
       R"(done: {"deleted":true})"},
      {"long answer", [&] { run_as_.Answer(kDelete, 200, long_body); },
       "done: " + long_body.substr(0, 1999) + "…"},
      {"error envelope",
       [&] {
         // Of an error envelope only the message reaches the outcome; without an envelope, as in
         // the next case, the HTTP status stands in for it.
         run_as_.Answer(kDelete, 409, R"({"error":{"code":"ABORTED","message":"it is in use"}})");
       },
       "failed: it is in use"},
      {"no envelope", [&] { run_as_.Answer(kDelete, 502, "bad gateway"); }, "failed: HTTP 502"},
      {"bytes that are no text", [&] { run_as_.Answer(kDelete, 200, "gone \xff\xfe for good"); },
       "done: gone  for good"},
      {"cannot be made", [&] { run_as_.Fail(kDelete, "the gateway is gone"); },
       "failed: the gateway is gone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const std::string id = File("f" + std::to_string(n));
    // The count runs on across the cases, so each one compares with the value from just before its
    // answer.
    const size_t before = run_as_.Count(kDelete);
    const std::string command = "a" + std::to_string(n++);
    api::RespondRequestResult r = Answer(command, id, "approve");
    ASSERT_TRUE(r.Request && r.Receipt);
    EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
    // ANSWERED says that the person decided, not that the operation worked: the failing cases end
    // in this state too, and only the outcome tells them apart.
    EXPECT_EQ(r.Request->State, api::HeldRequestState::ANSWERED);
    EXPECT_EQ(r.Request->AnswerChoice, "approve");
    ASSERT_TRUE(r.Request->Detail);
    EXPECT_EQ(r.Request->Detail->Outcome, c.outcome);
    EXPECT_EQ(Approval(id).Outcome, c.outcome);
    EXPECT_TRUE(Request(id).ResolvedAt);
    EXPECT_EQ(run_as_.Count(kDelete), before + 1);

    // The same answer again is answered from its receipt and runs nothing.
    api::RespondRequestResult again = Answer(command, id, "approve");
    ASSERT_TRUE(again.Receipt);
    EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
    // An unchanged Seq shows that the replay did not write the request again.
    EXPECT_EQ(again.Request->Seq, r.Request->Seq);
    EXPECT_EQ(run_as_.Count(kDelete), before + 1);
  }
  // What ran is the stored request as the agent gave it: query and body included, an empty
  // body as none.
  run_as_.Answer("DELETE /project/v1/skills/sk1?force=true", 200, "{}");
  api::RequestApprovalRequest req =
      Filing("fq", "/project/v1/skills/sk1?force=true", "DELETE", R"({"why":"old"})");
  Answer("aq", svc_->requests().RequestApproval(req).Request->ID, "approve");
  req = Filing("fe", "/project/v1/skills/sk1?force=true", "DELETE", "");
  Answer("ae", svc_->requests().RequestApproval(req).Request->ID, "approve");
  std::vector<FakeRunAs::Call> calls = run_as_.Calls();
  std::vector<FakeRunAs::Call> deletes;
  for (const auto& c : calls) {
    // The query singles out the two filings made after the table; the table's own deletes carry
    // none, and the reads are no DELETE.
    if (c.method == "DELETE" && c.path.ends_with("?force=true")) deletes.push_back(c);
  }
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].body, R"({"why":"old"})");
  // An empty body must arrive as no body at all, not as a body of zero bytes.
  EXPECT_EQ(deletes[1].body, std::nullopt);
}

TEST_F(ApprovalsTest, ApprovingOnAHostThatRunsNothingFails) {
  // Without a run-as the filing still succeeds; only the approval finds that nothing can carry the
  // request out.
  Begin(/*serve_ops=*/false, /*run_as=*/false);
  const std::string id = File("f1");
  api::RespondRequestResult r = Answer("a1", id, "approve");
  EXPECT_EQ(r.Request->State, api::HeldRequestState::ANSWERED);
  EXPECT_EQ(Approval(id).Outcome, "failed: this host runs no request as its person");
}

// Approving reads the target again and compares its version with the one stored at filing. The
// operation runs only if they match or if none was stored.
TEST_F(ApprovalsTest, AChangedOrVanishedTargetVoidsTheApproval) {
  Begin();
  run_as_.Answer(kTarget, 200, R"({"id": "sk1", "title": "Notes", "version": "3"})");
  // Both are filed while the target answers version 3, so each stores "3". The scripts further
  // down change only what the later approval reads.
  const std::string changed = File("f1");
  const std::string gone = File("f2");
  run_as_.Answer(kTarget, 200, "{}");  // no version now
  const std::string unversioned = File("f3");

  run_as_.Answer(kTarget, 200, R"({"id": "sk1", "title": "Notes", "version": "4"})");
  run_as_.Answer(kDelete, 200, "{}");
  api::RespondRequestResult r = Answer("a1", changed, "approve");
  // A voided approval closes as CANCELLED with a reason of its own, yet keeps the "approve" that
  // the person chose.
  EXPECT_EQ(r.Request->State, api::HeldRequestState::CANCELLED);
  EXPECT_EQ(r.Request->ClosedReason, "voided");
  EXPECT_EQ(r.Request->AnswerChoice, "approve");
  EXPECT_EQ(Approval(changed).Outcome,
            "voided: what it acts on changed since it was asked (version 3, now 4)");

  run_as_.Answer(kTarget, 404, "{}");
  Answer("a2", gone, "approve");
  EXPECT_EQ(Approval(gone).Outcome, "voided: what it acts on is gone, or cannot be read");
  // Neither voided approval reached the DELETE, so the single call counted at the end belongs to
  // the unversioned one.
  EXPECT_EQ(run_as_.Count(kDelete), 0u);

  // Filed without a version: nothing to compare, so it runs.
  Answer("a3", unversioned, "approve");
  EXPECT_EQ(Approval(unversioned).Outcome, "done: {}");
  EXPECT_EQ(run_as_.Count(kDelete), 1u);
}

TEST_F(ApprovalsTest, RefusingAndTheRefusalsOfAnAnswer) {
  Begin();
  const std::string id = File("f1");
  // The four refusals up to "x4" must leave the approval open, or the "refuse" that follows could
  // not succeed.
  EXPECT_EQ(RefusalOf([&] { Answer("x1", id, "approve", /*owner=*/false); }),
            "session.approval_owner_only");
  EXPECT_EQ(RefusalOf([&] {
              // Goes through the peer to send an answer that holds no choice at all, which is
              // refused with the same key as an unknown choice.
              ApprovalsPeer::Answer(*svc_, Answering("x2", id, std::nullopt), true, "x2");
            }),
            "session.approval_choice");
  EXPECT_EQ(RefusalOf([&] { Answer("x3", id, "allow"); }), "session.approval_choice");
  EXPECT_EQ(RefusalOf([&] { Answer("x4", "rq_none", "approve"); }), "session.no_request_session");

  api::RespondRequestResult r = Answer("a1", id, "refuse");
  EXPECT_EQ(r.Request->State, api::HeldRequestState::ANSWERED);
  EXPECT_EQ(r.Request->AnswerChoice, "refuse");
  EXPECT_EQ(Approval(id).Outcome, "refused");
  EXPECT_EQ(run_as_.Count(kDelete), 0u);
  // Not the owner is refused first, also for a repeated command.
  EXPECT_EQ(RefusalOf([&] { Answer("a1", id, "refuse", /*owner=*/false); }),
            "session.approval_owner_only");
  // A closed approval names its state.
  try {
    Answer("a2", id, "approve");
    ADD_FAILURE() << "answered twice";
  } catch (const fail::Error& e) {
    // Caught by hand because the message is checked as well as the key: the key is the general
    // "session.request", and only the text names the state.
    EXPECT_EQ(e.Key(), "session.request");
    EXPECT_THAT(e.what(), testing::HasSubstr("the request is answered"));
  }
  EXPECT_EQ(run_as_.Count(kDelete), 0u);
}

// Two answers at once under two command ids: the approved request runs once, and the other
// answer finds the approval taken.
TEST_F(ApprovalsTest, TwoAnswersAtOnceRunTheOperationOnce) {
  Begin();
  const std::string id = File("f1");
  run_as_.Answer(kDelete, 200, "{}");
  // The held call keeps the first answer in the middle of its run until Release, which makes the
  // overlap certain and not a matter of timing.
  run_as_.Hold(kDelete);
  std::string keys[2];
  std::atomic<int> finished{0};
  base::Signal one_done;
  std::vector<std::thread> answers;
  for (int i = 0; i < 2; ++i) {
    answers.emplace_back([&, i] {
      // Each thread writes its own slot, and the slots are read only after the join, so they need
      // no lock.
      keys[i] = RefusalOf([&] { Answer("a" + std::to_string(i), id, "approve"); });
      if (finished.fetch_add(1) == 0) one_done.Notify();
    });
  }
  // This check and the next do not return on failure: leaving the test before the join would
  // destroy running threads, which ends the whole process.
  EXPECT_TRUE(run_as_.AwaitCalls(kDelete, 1));
  // The answer that did not get the approval ends while the first still runs it.
  EXPECT_TRUE(one_done.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // Has to come before the join, because the answer that took the approval is blocked in the held
  // call until then.
  run_as_.Release();
  for (std::thread& t : answers) t.join();
  std::vector<std::string> got{keys[0], keys[1]};
  // Either thread may win, so the results are sorted; the empty string, which means no refusal,
  // comes first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "session.approval_running"}));
  EXPECT_EQ(run_as_.Count(kDelete), 1u);
  EXPECT_EQ(Approval(id).Outcome, "done: {}");
  // Once it is closed, a later answer names its state.
  EXPECT_EQ(RefusalOf([&] { Answer("a9", id, "approve"); }), "session.request");
  EXPECT_EQ(run_as_.Count(kDelete), 1u);
}

// ---- the loop ----

TEST_F(ApprovalsTest, TheExpiryLeavesAnApprovalWhoseOperationRuns) {
  Begin(/*serve_ops=*/true);
  CountPasses();
  const std::string id = File("f1");
  run_as_.Answer(kDelete, 200, "{}");
  run_as_.Hold(kDelete);
  // Starts as a value that no answer yields, so the empty string at the end proves that the answer
  // returned without a refusal.
  std::string key = "unset";
  std::thread answer([&] { key = RefusalOf([&] { Answer("a1", id, "approve"); }); });
  EXPECT_TRUE(run_as_.AwaitCalls(kDelete, 1));
  clock_.AwaitSleepers(2);  // the held call, and the loop waiting for the expiry
  // Counted before the clock moves, so that the pass awaited below is a later one and not one that
  // had already ended.
  const int seen = Passes();
  // One minute past the expiry: the approval is due, and only its running operation keeps it open.
  clock_.Advance(kWait + base::kMinute);
  EXPECT_TRUE(AwaitPassAfter(seen));
  EXPECT_EQ(Request(id).State, model::RequestState::kOpen);
  EXPECT_TRUE(Approval(id).Outcome.empty());

  // Only now can the operation end. The answer then closes the request as answered, although its
  // time has passed.
  run_as_.Release();
  answer.join();
  EXPECT_EQ(key, "");
  EXPECT_EQ(Request(id).State, model::RequestState::kAnswered);
  EXPECT_EQ(Approval(id).Outcome, "done: {}");
  EXPECT_EQ(run_as_.Count(kDelete), 1u);
}

// An approval whose request is still open closes together with it as expired. One whose request
// was closed another way only gets its outcome, and is marked told at once so that the agent never
// hears of it.
TEST_F(ApprovalsTest, ExpiryClosesOpenApprovalsAndNeverTellsOnesClosedAnotherWay) {
  Begin(/*serve_ops=*/true);
  CountPasses();
  const std::string open = File("f1");
  const std::string closed = File("f2");
  const std::string later = File("f3");
  // f3 waits longer: its expiry is the next the loop waits for.
  st_->Commit([&](store::Tx& tx) {
    // Adds 3,600,000 milliseconds, one hour, so that moving the clock by kWait expires f1 and f2
    // but not f3.
    tx.Exec("UPDATE session_approval SET expires_at = expires_at + 3600000 WHERE request_id = ?",
            later);
    // Closes the request row alone. Its approval keeps an empty outcome, which is what the expiry
    // still has to settle.
    std::optional<model::Request> q = dal::Request(tx, kSession, closed);
    q->State = model::RequestState::kCancelled;
    q->ClosedReason = "closed";
    q->Seq = dal::NextSeq(tx, kSession);
    dal::UpdateRequest(tx, *q);
  });
  clock_.AwaitSleepers(1);
  // Taken before the clock moves; taken after, the signal could miss the very change it is meant
  // to report.
  std::shared_ptr<base::Signal> changed = svc_->changes(kSession);
  clock_.Advance(kWait);
  ASSERT_TRUE(changed->Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // The end of the pass that expired both: a pass already under way when the clock moved can
  // end while the next one has expired only the first.
  ASSERT_TRUE(AwaitPassWhere([&] {
    return Approval(open).Outcome == "expired" && Approval(closed).Outcome == "expired";
  }));

  model::Request q = Request(open);
  EXPECT_EQ(q.State, model::RequestState::kExpired);
  EXPECT_EQ(q.ClosedReason, "expired");
  EXPECT_FALSE(q.AnswerChoice);
  EXPECT_EQ(q.Detail->Outcome, "expired");
  EXPECT_EQ(Approval(open).Outcome, "expired");
  // Still untold, so it waits for a host turn, while the cancelled one below is already marked.
  EXPECT_FALSE(Approval(open).Told);
  EXPECT_EQ(Request(closed).State, model::RequestState::kCancelled);
  EXPECT_EQ(Approval(closed).Outcome, "expired");
  EXPECT_TRUE(Approval(closed).Told);
  EXPECT_EQ(Request(later).State, model::RequestState::kOpen);
  EXPECT_EQ(RefusalOf([&] { Answer("a1", open, "approve"); }), "session.request");

  // Only the approval that expired open is told.
  std::vector<std::string> refs;
  ApprovalsPeer::OnTell(
      *svc_, [&](const std::string&, const std::string&, const std::string&, const std::string& ref,
                 const std::string&) { refs.push_back(ref); });
  ApprovalsPeer::TellUntold(*svc_, kSession);
  EXPECT_EQ(refs, (std::vector<std::string>{open}));
}

// Closes the approvals in the order c, b-last and a in between, and expects the turn to list a, b,
// c, as they were filed.
TEST_F(ApprovalsTest, OutcomesAreToldInOneHostTurnInFilingOrder) {
  Begin();
  run_as_.Answer(kDelete, 200, R"({"deleted":true})");
  const std::string a = File("f1");
  const std::string b = File("f2");
  const std::string c = File("f3");
  const std::string d = File("f4");  // still open: nothing to tell yet
  // Closed in another order than filed.
  Answer("a3", c, "refuse");
  Answer("a1", a, "approve");
  // Closes b as the expiry would, without moving the clock, so that d stays open.
  st_->Commit([&](store::Tx& tx) { ApprovalsPeer::Close(*svc_, tx, kSession, b, "expired"); });

  struct Turn {
    std::string command, session, kind, ref, text;
  };
  std::vector<Turn> turns;
  bool refuse = true;
  ApprovalsPeer::OnTell(
      *svc_, [&](const std::string& command, const std::string& session, const std::string& kind,
                 const std::string& ref, const std::string& text) {
        // Recorded before the throw, so the refused try counts as well: two tries make two
        // entries.
        turns.push_back({command, session, kind, ref, text});
        if (refuse) throw fail::SessionAdapterTakesNoHostTurn("echo");
      });
  // A refused turn leaves everything untold, and the next try types the same command.
  ApprovalsPeer::TellUntold(*svc_, kSession);
  EXPECT_FALSE(Approval(a).Told);
  refuse = false;
  ApprovalsPeer::TellUntold(*svc_, kSession);
  ASSERT_EQ(turns.size(), 2u);
  // The command is built from the ids of the approvals it tells, so a retry with the same set
  // repeats the same command.
  EXPECT_EQ(turns[0].command, turns[1].command);
  const std::string ids = a + "," + b + "," + c;
  EXPECT_EQ(turns[1].command, "approval:" + ids);
  EXPECT_EQ(turns[1].session, kSession);
  EXPECT_EQ(turns[1].kind, "approval");
  EXPECT_EQ(turns[1].ref, ids);
  const std::string what = " of skill_delete (DELETE /project/v1/skills/sk1)";
  // One paragraph for each approval, parted by blank lines. The answer's detail appears only for
  // the one that ran.
  EXPECT_EQ(turns[1].text,
            "Your person approved the request " + a + what +
                R"(, and it ran. Its answer: {"deleted":true})" + "\n\n" + "The request " + b +
                what + " expired unanswered: it did not run.\n\nYour person refused the request " +
                c + what + ": it did not run. Do not ask again unless they say so.");
  for (const std::string& id : {a, b, c}) EXPECT_TRUE(Approval(id).Told) << id;
  EXPECT_FALSE(Approval(d).Told);
  // Nothing is told twice.
  ApprovalsPeer::TellUntold(*svc_, kSession);
  EXPECT_EQ(turns.size(), 2u);
}

// With the echo agent at work: outcomes that close while its turn runs wait for the turn's end,
// then go to it as one host turn.
TEST_F(ApprovalsTest, OutcomesClosedDuringATurnAreToldWhenItEnds) {
  const std::string rt = BeginLive();
  run_as_.Answer(kDelete, 200, R"({"deleted":true})");
  // The second target fails, so the one turn has to carry a success, a failure and a refusal
  // together.
  run_as_.Answer("DELETE /project/v1/skills/sk2", 500,
                 R"({"error":{"code":"INTERNAL","message":"the disk is full"}})");
  const std::string a = File("f1");
  const std::string b = File("f2", "/project/v1/skills/sk2");
  const std::string c = File("f3");

  api::SendMessageRequest send;
  send.WriteMeta = std::make_shared<api::WriteMeta>();
  send.WriteMeta->CommandID = "m1";
  send.ID = kSession;
  send.Text = "slowly 30s take your time";
  svc_->delivery().SendMessage(send);
  // The answers below must fall inside the agent's turn, so the test goes on only once the runtime
  // is busy.
  Await(rt, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kBusy; });
  CountPasses();
  Answer("a3", c, "refuse");
  Answer("a2", b, "approve");
  // Counted before the last answer, so that the pass awaited next comes after it and has had the
  // chance to tell all three too early.
  const int seen = Passes();
  Answer("a1", a, "approve");
  ASSERT_TRUE(AwaitPassAfter(seen));
  for (const std::string& id : {a, b, c}) EXPECT_FALSE(Approval(id).Told) << "told in a turn";

  // The agent's slow reply, and not the loop's wait, which may be armed for a moment.
  clock_.AwaitDeadline(base::Later(clock_.Steady(), 30 * base::kSecond));
  clock_.Advance(30 * base::kSecond);
  // The agent notes what the host told it in a turn of its own.
  const std::string noted = "noted from the host (approval): ";
  // One limit for the whole wait: repeated changes that bring no host turn cannot extend it.
  base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  std::optional<model::Message> told;
  for (;;) {
    // Taken before the messages are read, so a message stored between the reading and the wait
    // still wakes the loop.
    std::shared_ptr<base::Signal> changed = svc_->changes(kSession);
    for (const model::Message& m : Messages()) {
      if (m.Text.starts_with(noted)) told = m;
    }
    if (told || !changed->Wait(limit)) break;
  }
  ASSERT_TRUE(told) << "no host turn";
  const std::string what = " (DELETE /project/v1/skills/sk1)";
  EXPECT_EQ(
      told->Text,
      noted + "Your person approved the request " + a + " of skill_delete" + what +
          R"(, and it ran. Its answer: {"deleted":true})" +
          "\n\nYour person approved the request " + b +
          " of skill_delete (DELETE /project/v1/skills/sk2), but it failed: the disk is full" +
          "\n\nYour person refused the request " + c + " of skill_delete" + what +
          ": it did not run. Do not ask again unless they say so.");
  std::vector<model::Message> ms = Messages();
  std::optional<model::Message> host = Note(ms, "approval");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->HostRef, a + "," + b + "," + c);
  // Counts the agent's notes: three outcomes have to give one note, not one each.
  int turns = 0;
  for (const model::Message& m : ms) turns += m.Text.starts_with(noted) ? 1 : 0;
  EXPECT_EQ(turns, 1);
  // Marked told by the pass that typed the turn.
  EXPECT_TRUE(
      AwaitPassWhere([&] { return Approval(a).Told && Approval(b).Told && Approval(c).Told; }));
}

// Checks the wording alone, without a service. The part of the outcome before the first ": " picks
// the sentence and the rest is put into it; a plain "done" therefore ends in "Its answer: " with
// nothing after it.
TEST(ApprovalToldTest, EachOutcomeIsToldInItsSentence) {
  model::Approval a;
  a.RequestID = "rq_1";
  a.Tool = "skill_delete";
  a.Method = "DELETE";
  a.Path = "/project/v1/skills/sk1?force=true";
  const std::string w = " of skill_delete (DELETE /project/v1/skills/sk1?force=true)";
  struct Case {
    const char* outcome;
    std::string told;
  };
  const Case cases[] = {
      {"done: {\"ok\": 1}",
       "Your person approved the request rq_1" + w + ", and it ran. Its answer: {\"ok\": 1}"},
      {"done", "Your person approved the request rq_1" + w + ", and it ran. Its answer: "},
      {"failed: HTTP 500",
       "Your person approved the request rq_1" + w + ", but it failed: HTTP 500"},
      {"expired", "The request rq_1" + w + " expired unanswered: it did not run."},
      {"refused", "Your person refused the request rq_1" + w +
                      ": it did not run. Do not ask again unless they say so."},
      {"voided: what it acts on is gone, or cannot be read",
       "The request rq_1" + w +
           " was voided: what it acts on is gone, or cannot be read. It did not run; ask again "
           "if it is still wanted."},
      // Only the first ": " parts the word from its detail.
      {"failed: a: b", "Your person approved the request rq_1" + w + ", but it failed: a: b"},
  };
  for (const Case& c : cases) {
    a.Outcome = c.outcome;
    EXPECT_EQ(ApprovalTold(a), c.told) << c.outcome;
  }
}

TEST_F(ApprovalsTest, TheLoopEndsWithTheService) {
  Begin(/*serve_ops=*/true);
  // An open approval gives the loop an expiry to wait for, so Stop has to wake a sleeping loop and
  // cannot just find it finished.
  File("f1");
  clock_.AwaitSleepers(1);  // waiting for the expiry
  svc_->Stop();             // returns only once the loop is joined
  // The clock has not moved, so the sleeper can only have gone because Stop ended its wait.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

}  // namespace
}  // namespace quav::session::service
