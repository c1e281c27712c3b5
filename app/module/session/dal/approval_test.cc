/*
 * Exercises the approval functions against a store through small wrappers that open a read or
 * write transaction for each call. The tests follow an approval from its insert through falling
 * due, closing and being told, then check the join with request rows. Most comparisons are on
 * lists of request ids, so a wrong order fails as surely as a wrong member. Ids, expiries and
 * insertion order are chosen to disagree, so that sorting by the wrong one shows.
 */
#include "app/module/session/dal/approval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::Approval;
using model::RequestState;
using model::RuntimeState;
using store::Row;
using store::Tx;
using IdList = std::vector<std::string>;

// Outcome and Told stay at their defaults. The path with a query and the body with quotes let the
// round trip show that both come back unchanged.
Approval Held(const std::string& request, const std::string& session, int64_t expires_ms) {
  Approval a;
  a.RequestID = request;
  a.SessionID = session;
  a.Tool = "session_delete";
  a.Method = "DELETE";
  a.Path = "/session/v1/sessions/se_x?force=1";
  a.Body = "{\"why\":\"done\"}";
  a.Version = "7";
  a.ExpiresAt = base::FromUnixMilli(expires_ms);
  return a;
}

// Keeps the order of the list, which the callers compare.
IdList Requests(const std::vector<Approval>& list) {
  IdList out;
  for (const Approval& a : list) out.push_back(a.RequestID);
  return out;
}

class ApprovalTest : public testing::SessionStoreTest {
 protected:
  // Adds the two sessions that the approvals in these tests belong to.
  void SetUp() override {
    SessionStoreTest::SetUp();
    Write([&](Tx& tx) {
      AddSession(tx, "s1");
      AddSession(tx, "s2");
    });
  }
  void Insert(const std::vector<Approval>& list) {
    Write([&](Tx& tx) {
      for (const Approval& a : list) InsertApproval(tx, a);
    });
  }
  std::optional<Approval> Of(const std::string& request) {
    std::optional<Approval> got;
    Read([&](Tx& tx) { got = ApprovalOf(tx, request); });
    return got;
  }
  IdList Due(int64_t now_ms, int64_t limit) {
    IdList out;
    Read([&](Tx& tx) { out = Requests(ApprovalsDue(tx, base::FromUnixMilli(now_ms), limit)); });
    return out;
  }
  // The query promises no order, so the ids are sorted here; Untold leaves its list alone because
  // its order is under test.
  IdList UntoldSessions() {
    IdList out;
    Read([&](Tx& tx) { out = SessionsWithUntoldApprovals(tx); });
    std::sort(out.begin(), out.end());
    return out;
  }
  IdList Untold(const std::string& session) {
    IdList out;
    Read([&](Tx& tx) { out = Requests(UntoldApprovals(tx, session)); });
    return out;
  }
};

TEST_F(ApprovalTest, InsertedOpenAndUntoldAndReadBackWhole) {
  Approval a = Held("rq_1", "s1", 1'700'000'000'123);
  a.Outcome = "done";  // an insert never takes these two
  a.Told = true;
  Approval bare;
  bare.RequestID = "rq_2";
  bare.SessionID = "s2";
  Insert({a, bare});
  // No request row exists for either: an approval reads without one.
  auto got = Of("rq_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RequestID, "rq_1");
  EXPECT_EQ(got->SessionID, "s1");
  EXPECT_EQ(got->Tool, a.Tool);
  EXPECT_EQ(got->Method, a.Method);
  EXPECT_EQ(got->Path, a.Path);
  EXPECT_EQ(got->Body, a.Body);
  EXPECT_EQ(got->Version, "7");
  EXPECT_EQ(got->ExpiresAt, a.ExpiresAt);
  EXPECT_EQ(got->Outcome, "");
  EXPECT_FALSE(got->Told);
  // Counts in SQL because a stored empty outcome would also read back as empty above; only this
  // shows that the column is NULL. It also checks that the expiry kept its last 123 milliseconds.
  EXPECT_EQ(Count(*store_,
                  "SELECT count(*) FROM session_approval WHERE outcome IS NULL AND told = 0 "
                  "AND expires_at = 1700000000123"),
            1);
  // Fields left unset survive the insert too: the default expiry comes back as millisecond 0.
  got = Of("rq_2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "");
  EXPECT_EQ(got->ExpiresAt, base::FromUnixMilli(0));
  EXPECT_FALSE(Of("rq_none"));

  // The key is the request alone, so the same request under another session is refused as well,
  // and the first row stays as it was.
  auto failure = Failure([&] { Insert({Held("rq_1", "s2", 5)}); });
  EXPECT_NE(failure.text().find("UNIQUE"), std::string::npos) << failure.text();
  EXPECT_EQ(Of("rq_1")->SessionID, "s1");
}

TEST_F(ApprovalTest, DueIncludesTheExpiryInstant) {
  Insert({Held("rq_a", "s1", 5000), Held("rq_b", "s2", 3000), Held("rq_c", "s1", 9000)});
  struct Case {
    int64_t now;
    IdList want;
  };
  // Each expiry is probed from both sides where it matters: rq_b expires at 3000, so it is missing
  // at 2999 and present at 3000. The wanted order is by expiry, not by insertion.
  const Case cases[] = {
      {2999, {}},
      {3000, {"rq_b"}},
      {4999, {"rq_b"}},
      {5000, {"rq_b", "rq_a"}},
      {100000, {"rq_b", "rq_a", "rq_c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Due(c.now, 100), c.want) << c.now;
  // With three due, a limit of 2 drops rq_c, the latest to expire.
  EXPECT_EQ(Due(100000, 2), (IdList{"rq_b", "rq_a"}));

  Read([&](Tx& tx) { EXPECT_EQ(NextApprovalExpiry(tx), base::FromUnixMilli(3000)); });
  // A closed approval is neither due nor the next to expire.
  Write([&](Tx& tx) { CloseApproval(tx, "rq_b", "refused"); });
  EXPECT_EQ(Due(100000, 100), (IdList{"rq_a", "rq_c"}));
  // With rq_b closed, the next expiry moves on from 3000 to 5000, that of rq_a.
  Read([&](Tx& tx) { EXPECT_EQ(NextApprovalExpiry(tx), base::FromUnixMilli(5000)); });
  Write([&](Tx& tx) {
    CloseApproval(tx, "rq_a", "expired");
    CloseApproval(tx, "rq_c", "expired");
  });
  Read([&](Tx& tx) { EXPECT_FALSE(NextApprovalExpiry(tx)); });
  EXPECT_EQ(Due(100000, 100), IdList{});
}

TEST_F(ApprovalTest, DueLimitTakesTheEarliestExpiries) {
  // 150 expired approvals inserted out of expiry order: ids hold their expiry.
  std::vector<Approval> list;
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so the 150 steps hit each offset from 0 to 149 once. For
    // example, i = 1 gives 1037 and the id rq_037, while i = 5 gives 185 % 150 = 35, so 1035 and
    // rq_035.
    const int64_t at = 1000 + (i * 37) % 150;
    list.push_back(Held(fmt::format("rq_{:03}", at - 1000), i % 2 ? "s1" : "s2", at));
  }
  Insert(list);
  IdList want;
  // The padding to three digits matches the ids built above: the 100 earliest expiries are rq_000
  // to rq_099.
  for (int i = 0; i < 100; ++i) want.push_back(fmt::format("rq_{:03}", i));
  // The latest expiry is 1149, so at 5000 all 150 are due and only the limit cuts the list.
  EXPECT_EQ(Due(5000, 100), want);
}

TEST_F(ApprovalTest, FirstOutcomeStays) {
  Insert({Held("rq_1", "s1", 10)});
  Write([&](Tx& tx) {
    CloseApproval(tx, "rq_1", "done: deleted");
    CloseApproval(tx, "rq_1", "expired");
    // Unknown requests touch nothing and are no error.
    CloseApproval(tx, "rq_none", "done");
    MarkApprovalTold(tx, "rq_none");
  });
  EXPECT_EQ(Of("rq_1")->Outcome, "done: deleted");
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_approval"), 1);
}

TEST_F(ApprovalTest, UntoldUntilMarkedTold) {
  // Held in this order; the request ids sort otherwise.
  Insert({Held("rq_c", "s1", 10), Held("rq_a", "s1", 20), Held("rq_open", "s1", 30),
          Held("rq_b", "s2", 40)});
  // Nothing is untold yet, because an approval without an outcome has nothing to tell.
  EXPECT_EQ(UntoldSessions(), IdList{});
  Write([&](Tx& tx) {
    CloseApproval(tx, "rq_a", "failed: gone");
    CloseApproval(tx, "rq_c", "done");
    CloseApproval(tx, "rq_b", "voided");
  });
  EXPECT_EQ(UntoldSessions(), (IdList{"s1", "s2"}));
  // rq_c comes first because it was inserted first, though rq_a was closed before it and sorts
  // before it. rq_open is left out as still open.
  EXPECT_EQ(Untold("s1"), (IdList{"rq_c", "rq_a"}));
  EXPECT_EQ(Untold("s2"), (IdList{"rq_b"}));
  Write([&](Tx& tx) {
    MarkApprovalTold(tx, "rq_c");
    MarkApprovalTold(tx, "rq_b");
  });
  // s1 stays listed until its last closed approval is told; s2 had only the one.
  EXPECT_EQ(UntoldSessions(), (IdList{"s1"}));
  EXPECT_EQ(Untold("s1"), (IdList{"rq_a"}));
  EXPECT_EQ(Untold("s2"), IdList{});
  EXPECT_TRUE(Of("rq_c")->Told);
  Write([&](Tx& tx) { MarkApprovalTold(tx, "rq_a"); });
  EXPECT_EQ(UntoldSessions(), IdList{});
}

TEST_F(ApprovalTest, OpenRequestsWithOpenApprovalsBySession) {
  Write([&](Tx& tx) {
    AddRuntime(tx, "r1", "s1", 1, RuntimeState::kReady);
    AddRuntime(tx, "r2", "s2", 1, RuntimeState::kReady);
    // (id, session, run, kind, state, created_at)
    struct Row {
      const char *id, *session, *run, *kind;
      RequestState state;
      int64_t created;
    };
    const Row rows[] = {
        {"rq_late", "s1", "r1", "approval", RequestState::kOpen, 300},
        {"rq_b", "s1", "r1", "approval", RequestState::kOpen, 100},
        {"rq_a", "s1", "r1", "approval", RequestState::kOpen, 100},  // same time as rq_b: by id
        // The approval row of rq_answered is still open; that of rq_closed is closed.
        {"rq_answered", "s1", "r1", "approval", RequestState::kAnswered, 50},
        {"rq_closed", "s2", "r2", "approval", RequestState::kOpen, 10},
        {"rq_ask", "s2", "r2", "question", RequestState::kOpen, 20},  // no approval row
        {"rq_s2", "s2", "r2", "approval", RequestState::kOpen, 30},
    };
    for (const Row& r : rows) {
      tx.Exec(
          "INSERT INTO session_request (id, session_id, runtime_id, ext_id, kind, text, "
          "choices, state, created_at, seq) VALUES (?, ?, ?, ?, ?, 'may I?', "
          "'[\"approve\",\"refuse\"]', ?, ?, 1)",
          r.id, r.session, r.run, r.id, r.kind, r.state, r.created);
      // All approvals share the expiry 1000, so expiry plays no part in which requests are listed
      // or in what order.
      if (std::string(r.kind) == "approval") InsertApproval(tx, Held(r.id, r.session, 1000));
    }
    // Closes the approval but leaves its request open, the reverse of rq_answered, so each half of
    // the condition has a row that only it excludes.
    CloseApproval(tx, "rq_closed", "done");
  });
  std::map<std::string, std::vector<model::Request>> got;
  Read([&](Tx& tx) { got = OpenApprovalsBySession(tx); });
  // Checked before the lookups below, since indexing the map with a missing session would add an
  // empty entry.
  ASSERT_EQ(got.size(), 2u);
  IdList s1;
  for (const auto& q : got["s1"]) s1.push_back(q.ID);
  // rq_a leads rq_b by id at the shared time 100, although rq_b was inserted first. rq_answered,
  // made at 50, would head the list if request state were not tested.
  EXPECT_EQ(s1, (IdList{"rq_a", "rq_b", "rq_late"}));
  ASSERT_EQ(got["s2"].size(), 1u);
  const model::Request& q = got["s2"][0];
  EXPECT_EQ(q.ID, "rq_s2");
  EXPECT_EQ(q.Kind, "approval");
  EXPECT_EQ(q.Text, "may I?");
  EXPECT_EQ(q.Choices, (IdList{"approve", "refuse"}));
  EXPECT_EQ(q.State, model::RequestState::kOpen);

  // Once no request is open, no session has an entry.
  Write([&](Tx& tx) { tx.Exec("UPDATE session_request SET state = ?", RequestState::kExpired); });
  // The approvals of the listed requests still have no outcome, so the empty result comes from the
  // request state alone.
  Read([&](Tx& tx) { got = OpenApprovalsBySession(tx); });
  EXPECT_TRUE(got.empty());
}

TEST_F(ApprovalTest, AnOpenApprovalRequestThatDoesNotReadFailsTheList) {
  // Read by the requests' own reader, so a stored answer it refuses fails here as everywhere.
  Write([&](Tx& tx) {
    AddRuntime(tx, "r1", "s1", 1, RuntimeState::kReady);
    AddRequest(tx, "rq_bad", "s1", "r1", RequestState::kOpen, 1);
    // The stored answer has a text but no question_id, which the request reader refuses.
    tx.Exec(
        "UPDATE session_request SET kind = 'approval', answers = '[{\"text\":\"x\"}]' "
        "WHERE id = 'rq_bad'");
    InsertApproval(tx, Held("rq_bad", "s1", 1000));
  });
  // One unreadable row fails the whole call rather than being skipped, and the message names the
  // request.
  auto failure = Failure([&] { Read([](Tx& tx) { OpenApprovalsBySession(tx); }); });
  EXPECT_EQ(failure.text(), "session request rq_bad: stored answer lacks question_id");
}

}  // namespace
}  // namespace quav::session::dal
