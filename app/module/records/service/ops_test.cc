// Session ops: their ids, the copy's op reads with the syncer following the scripted account
// server's session feed, the server's answers put into the copy, what the session service's ops
// loop asks of the copy, and the personal owner's ops taken signed out.
#include "app/module/records/service/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "app/port/testing/project.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

using server::testing::Reply;
using State = api::SessionOpState;

// The code, key and field of the refusal fn throws; "returned" when it throws none.
std::string RefusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    // The field comes last, so a refusal without one ends in a space; that is why some expected
    // strings below do too.
    return std::string(api::String(e.Code())) + " " + e.Key() + " " + e.Field();
  } catch (const std::exception& e) {
    // An error of another kind becomes text as well, so a table case shows it as a mismatch and
    // the remaining cases still run.
    return std::string("other: ") + e.what();
  }
  return "returned";
}

// The default device is not this host's, so a test about ops given here must pass
// svc_->DeviceID(). The default creation time is the same for each op; tests of order by time pass
// their own.
api::SessionOp OpOf(std::string id, std::string session, int64_t seq, State state,
                    std::string device = "dev_other", int64_t version = 1,
                    std::string created = "2026-12-01T10:00:00.000Z") {
  api::SessionOp op;
  op.ID = std::move(id);
  op.SessionID = std::move(session);
  op.Seq = seq;
  op.Kind = api::SessionOpKind::INPUT;
  op.State = state;
  op.Device = std::move(device);
  op.CreatedAt = std::move(created);
  op.Version = version;
  return op;
}

TEST(OpIDTest, AnOpIDNamesTheAccountAndTheCommand) {
  struct Case {
    std::string account, command, id;
  };
  // The expected ids are fixed values because a command sent again must lead to the same op id. A
  // change to the hashed bytes, such as another separator, would give known commands new ids. The
  // last case shows that an empty command still yields an id, hashed from the account and the NUL
  // alone.
  const std::vector<Case> cases = {
      {"ac_0123456789abcdef0123456789abcdef", "cmd_1", "op_5643febe043e4c0d9b74d614b8ef101d"},
      {"ac_0123456789abcdef0123456789abcdef", "cmd_2", "op_cbd4f5688148a578a6798224668b7b3f"},
      {"local", "cmd_1", "op_74e7cc4df4d19a3549f4d69c82d65848"},
      {"local", "", "op_dc4c2d162411123459b181279c754f3c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opIDFor(c.account, c.command), c.id) << c.account << " " << c.command;
    EXPECT_EQ(opIDFor(c.account, c.command), opIDFor(c.account, c.command));
  }
}

class OpsTest : public testing::SyncTest {
 protected:
  // This fills the scripted server's feed, not the copy; the op is readable from the copy only
  // once Follow has brought it over, so tests give their ops first.
  void Give(const api::SessionOp& op) { feeds_.Put("session", "op", op.ID, api::ToJSON(op)); }
  // Follows the session feed until the copy holds what was given.
  void Follow() {
    // The wait matters: reading right after Start could find the copy still empty, or send the
    // read on to the server.
    Start();
    AwaitLive("session");
  }
  // The ids a listing answers, and its next cursor ("" for none).
  std::pair<std::vector<std::string>, std::string> List(api::ListSessionOpsRequest req) {
    // Goes through the public operation, so the registered check, the cursor handling and opsCopy
    // all take part.
    api::ListSessionOpsResult got = svc_->sessionOps().ListSessionOps(req);
    std::vector<std::string> ids;
    for (const auto& op : got.GetItems()) ids.push_back(op->ID);
    return {ids, got.Page ? got.Page->GetNextCursor() : ""};
  }
};

TEST_F(OpsTest, TheCopyListsOpsInPagesByOffset) {
  // Ops 2 and 4 are RUNNING, the odd ones ended; creation times rise with seq from 10:01 to 10:05,
  // so both orders agree within se_a.
  for (int seq = 1; seq <= 5; ++seq) {
    Give(OpOf("op_a" + std::to_string(seq), "se_a", seq,
              seq % 2 == 0 ? State::RUNNING : State::SUCCEEDED, "dev_other", 1,
              "2026-12-01T10:0" + std::to_string(seq) + ":00.000Z"));
  }
  // In se_b the two orders disagree: op_b1 has the lower seq but was created two hours after
  // op_b2. A listing sorted by the wrong key would show it.
  Give(OpOf("op_b1", "se_b", 1, State::ACCEPTED, "dev_other", 1, "2026-12-01T11:00:00.000Z"));
  Give(OpOf("op_b2", "se_b", 2, State::EXPIRED, "dev_other", 1, "2026-12-01T09:00:00.000Z"));
  // One op more than the default page of 50, so a request without a limit has to leave exactly one
  // for a second page.
  for (int i = 0; i < 51; ++i)
    Give(OpOf("op_c" + std::to_string(100 + i), "se_c", i + 1, State::FAILED));
  Follow();

  auto req = [](std::optional<std::string> session, std::optional<int32_t> limit,
                std::optional<std::string> cursor, std::optional<bool> open = std::nullopt) {
    api::ListSessionOpsRequest r;
    r.SessionID = std::move(session);
    r.Limit = limit;
    r.Cursor = std::move(cursor);
    r.Open = open;
    return r;
  };
  using Ids = std::vector<std::string>;
  struct Case {
    std::string name;
    api::ListSessionOpsRequest req;
    Ids ids;
    std::string next;
  };
  // The se_a pages walk offsets 0, 2 and 4 over five ops; only the last has no next cursor. A
  // limit of 5 takes all five and gives none either, while 4 leaves one and gives copy:4. In se_b
  // seq decides, so op_b2 comes first although it is older. Over all sessions time decides: op_b1
  // at 11:00, then op_a5 at 10:05 and op_a4 at 10:04.
  const std::vector<Case> cases = {
      {"first page, newest seq first", req("se_a", 2, std::nullopt), {"op_a5", "op_a4"}, "copy:2"},
      {"copy:0 is the start", req("se_a", 2, "copy:0"), {"op_a5", "op_a4"}, "copy:2"},
      {"the next page", req("se_a", 2, "copy:2"), {"op_a3", "op_a2"}, "copy:4"},
      {"the last page", req("se_a", 2, "copy:4"), {"op_a1"}, ""},
      {"exactly limit left",
       req("se_a", 5, std::nullopt),
       {"op_a5", "op_a4", "op_a3", "op_a2", "op_a1"},
       ""},
      {"one more than limit",
       req("se_a", 4, std::nullopt),
       {"op_a5", "op_a4", "op_a3", "op_a2"},
       "copy:4"},
      {"a start past the end", req("se_a", 2, "copy:9"), {}, ""},
      {"open only", req("se_a", 200, std::nullopt, true), {"op_a4", "op_a2"}, ""},
      {"open absent keeps ended ops",
       req("se_b", std::nullopt, std::nullopt),
       {"op_b2", "op_b1"},
       ""},
      {"all sessions, newest created first",
       req(std::nullopt, 3, std::nullopt),
       {"op_b1", "op_a5", "op_a4"},
       "copy:3"},
  };
  for (const Case& c : cases) {
    auto [ids, next] = List(c.req);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(next, c.next) << c.name;
  }
  // Without a limit, pages of 50.
  auto [ids, next] = List(req("se_c", std::nullopt, std::nullopt));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(next, "copy:50");
  // The cursor of the first page is passed back as it came; offset 50 of 51 leaves one op.
  EXPECT_EQ(List(req("se_c", std::nullopt, next)).first.size(), 1u);
  // None of the listings above asked the server: once the feed is live, the copy answers alone,
  // even for a start past the end.
  EXPECT_TRUE(server_.RequestsOf("sessions.ListSessionOps").empty());
}

TEST_F(OpsTest, AListingRefusesLimitsAndCursorsNotItsOwn) {
  Give(OpOf("op_a1", "se_a", 1, State::RUNNING));
  Follow();
  struct Case {
    std::optional<std::string> session;
    std::optional<int32_t> limit;
    std::optional<std::string> cursor;
    std::string refusal;
  };
  // 0 and 201 lie just outside the range and 200 is its inclusive end. The three cursors fail on
  // the minus sign, on a letter and on having no digits. The session id with a space is refused by
  // checkOps before the listing is read.
  const std::vector<Case> cases = {
      {"se_a", 0, std::nullopt, "INVALID_ARGUMENT records.limit_must_1_200 limit"},
      {"se_a", 201, std::nullopt, "INVALID_ARGUMENT records.limit_must_1_200 limit"},
      {"se_a", 200, std::nullopt, "returned"},
      {"se_a", std::nullopt, "copy:-1", "INVALID_ARGUMENT records.cursor_not_from_listing cursor"},
      {"se_a", std::nullopt, "copy:x1", "INVALID_ARGUMENT records.cursor_not_from_listing cursor"},
      {"se_a", std::nullopt, "copy:", "INVALID_ARGUMENT records.cursor_not_from_listing cursor"},
      {"se a", std::nullopt, std::nullopt,
       "INVALID_ARGUMENT common.must_1_128_characters_letters session_id"},
  };
  for (const Case& c : cases) {
    api::ListSessionOpsRequest r;
    r.SessionID = c.session;
    r.Limit = c.limit;
    r.Cursor = c.cursor;
    EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().ListSessionOps(r); }), c.refusal)
        << c.limit.value_or(-1) << " " << c.cursor.value_or("");
  }
  // A refusal is final: a request the copy's reader turns down is not passed on to the server for
  // a second opinion.
  EXPECT_TRUE(server_.RequestsOf("sessions.ListSessionOps").empty());
}

TEST_F(OpsTest, OneOpIsTheCopysOrTheServers) {
  Give(OpOf("op_here", "se_a", 1, State::RUNNING));
  Follow();
  // The scripted answer names another op than the one in the copy, so the id in a result tells
  // which side gave it.
  server_.Answer("sessions", "GetSessionOp", Reply::Json(R"({"op":{"id":"op_there"}})"));
  api::GetSessionOpRequest req;
  req.ID = "op_here";
  EXPECT_EQ(svc_->sessionOps().GetSessionOp(req).Op->State, State::RUNNING);
  // The server had an answer ready but was not asked, since the copy holds op_here.
  EXPECT_TRUE(server_.RequestsOf("sessions.GetSessionOp").empty());
  // An op the copy lacks is the server's to answer.
  req.ID = "op_there";
  EXPECT_EQ(svc_->sessionOps().GetSessionOp(req).Op->ID, "op_there");
  EXPECT_EQ(server_.RequestsOf("sessions.GetSessionOp").size(), 1u);
  // The id is checked before either side is asked, so the space is refused here and not by the
  // server.
  req.ID = "op there";
  EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().GetSessionOp(req); }),
            "INVALID_ARGUMENT common.must_1_128_characters_letters id");
}

TEST_F(OpsTest, TheOpsLoopReadsTheOpsGivenHere) {
  // The device id of the service under test; only ops carrying it count as given here.
  const std::string here = svc_->DeviceID();
  // The mix covers each reason to be left out of OpsGiven: op_1 and op_7 have ended, op_5 belongs
  // to another device, and op_6 has no known state. The versions are chosen so that their order
  // differs from the order of seq.
  Give(OpOf("op_1", "se_a", 1, State::SUCCEEDED, here, 1));
  Give(OpOf("op_2", "se_a", 2, State::RUNNING, here, 7));
  Give(OpOf("op_3", "se_a", 3, State::ACCEPTED, here, 3));
  Give(OpOf("op_4", "se_a", 4, State::DELIVERED, here, 5));
  Give(OpOf("op_5", "se_b", 1, State::ACCEPTED, "dev_other", 1));
  Give(OpOf("op_6", "se_b", 2, State::UNSPECIFIED, here, 1));
  Give(OpOf("op_7", "se_b", 3, State::EXPIRED, here, 1));
  Follow();
  const std::string s = server_.Url();

  std::vector<std::string> given;
  for (const api::SessionOp& op : svc_->sessionOps().OpsGiven(s)) given.push_back(op.ID);
  // The versions of these three run 3, 5, 7 while their seqs run 3, 4, 2, so this is not the order
  // of the session.
  EXPECT_EQ(given, (std::vector<std::string>{"op_3", "op_4", "op_2"}));
  // Ops are kept per server: the same device id under another address finds nothing.
  EXPECT_TRUE(svc_->sessionOps().OpsGiven("https://elsewhere.test").empty());

  // Seq 3 itself is outside the bound, so only 1 and 2 come back. An ended op is included, since
  // the caller needs the state of each earlier op and not just the open ones.
  EXPECT_EQ(svc_->sessionOps().EarlierOps(s, "se_a", 3),
            (std::map<int64_t, State>{{1, State::SUCCEEDED}, {2, State::RUNNING}}));
  EXPECT_TRUE(svc_->sessionOps().EarlierOps(s, "se_a", 1).empty());
  // op_5 was given to another device and still counts, because EarlierOps looks at the whole
  // session.
  EXPECT_EQ(svc_->sessionOps().EarlierOps(s, "se_b", 2),
            (std::map<int64_t, State>{{1, State::ACCEPTED}}));

  struct Ended {
    std::string id;
    bool ended;
  };
  // op_6 has the state UNSPECIFIED, which sorts below RUNNING and so is not ended. op_gone is not
  // in the copy, and a missing op is not reported as ended either.
  for (const Ended& e : std::vector<Ended>{
           {"op_1", true}, {"op_2", false}, {"op_7", true}, {"op_6", false}, {"op_gone", false}}) {
    EXPECT_EQ(svc_->sessionOps().OpEnded(s, e.id), e.ended) << e.id;
  }
  // Live holds for the token of the login being followed; another token on the same server gets
  // false.
  EXPECT_TRUE(svc_->sessionOps().OpsLive(s, "tok_1"));
  EXPECT_FALSE(svc_->sessionOps().OpsLive(s, "tok_other"));
}

TEST_F(OpsTest, TheServersAnswersReachTheCopyUnlessOlder) {
  const std::string here = svc_->DeviceID();
  Give(OpOf("op_1", "se_a", 1, State::DELIVERED, here, 4));
  Follow();
  const std::string s = server_.Url();

  // Each answer is the same op_1, differing only in state and version, so the version alone
  // decides whether the copy takes it.
  auto answer = [&](State state, int64_t version) {
    api::SessionOpResult r;
    r.Op = std::make_shared<api::SessionOp>(OpOf("op_1", "se_a", 1, state, here, version));
    return Reply::Json(api::ToJSON(r));
  };
  api::ReportSessionOpRequest report;
  report.WriteMeta = std::make_shared<api::WriteMeta>();
  report.WriteMeta->CommandID = "cmd_report_1";
  report.ID = "op_1";
  report.State = State::RUNNING;

  // A report's answer at a higher version replaces the copy's op and wakes the watchers.
  server_.Answer("sessions", "ReportSessionOp", answer(State::RUNNING, 5));
  // The signal is taken before the call, because it has to be the one that this report sets off.
  std::shared_ptr<const base::Signal> moved = svc_->OpsMoved();
  EXPECT_EQ(svc_->sessionOps().ReportOp(base::Context(), s, "tok_1", report).Op->Version, 5);
  EXPECT_TRUE(moved->Notified());
  // Asserted, not expected: the next line indexes the first element.
  ASSERT_EQ(svc_->sessionOps().OpsGiven(s).size(), 1u);
  EXPECT_EQ(svc_->sessionOps().OpsGiven(s)[0].State, State::RUNNING);

  // An older answer leaves the copy's op in place; the watchers still wake.
  server_.Answer("sessions", "ReportSessionOp", answer(State::SUCCEEDED, 3));
  // A fresh signal is needed, since the earlier one has already been notified and would pass
  // without a second wake.
  moved = svc_->OpsMoved();
  svc_->sessionOps().ReportOp(base::Context(), s, "tok_1", report);
  EXPECT_TRUE(moved->Notified());
  // The late answer says SUCCEEDED at version 3, but the copy holds RUNNING at version 5, so the
  // op has not ended.
  EXPECT_FALSE(svc_->sessionOps().OpEnded(s, "op_1"));

  // An answer for a login no longer this host's is not put in the copy.
  server_.Answer("sessions", "ReportSessionOp", answer(State::SUCCEEDED, 9));
  // Version 9 is above the copy's 5, so only the token can keep this answer out. The call still
  // returns normally, as the server did take the report.
  svc_->sessionOps().ReportOp(base::Context(), s, "tok_old", report);
  EXPECT_FALSE(svc_->sessionOps().OpEnded(s, "op_1"));

  // A sent op's answer, passed through the route, reaches the copy too.
  server_.Answer("sessions", "SendSessionOp", answer(State::SUCCEEDED, 6));
  // This goes through the HTTP route and not ReportOp. Version 6 is above the stored 5 but below
  // the 9 refused before, so the check that follows would also fail if that answer had got into
  // the copy.
  base::http::RecordingWriter w =
      testing::Serve(*svc_, "sessions.SendSessionOp", "POST", "/sessions/v1/ops",
                     R"({"write_meta":{"command_id":"cmd_send_1"},"id":"op_1","kind":2})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(svc_->sessionOps().OpEnded(s, "op_1"));
}

// ---- the personal owner's ops ----

class PersonalOpsTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // Only helper can run a session: resting is paused and homeless has no workdir, each for a
    // refusal of its own below.
    board_.PublishAgents({{.Name = "helper", .Workdir = "/work/helper"},
                          {.Name = "resting", .Workdir = "/work/r", .Paused = true},
                          {.Name = "homeless"}});
    // One session that can be forked and one marked Own, which cannot. The subject of se_parent is
    // what a fork takes over.
    board_.PublishSession({.ID = "se_parent", .Agent = "helper", .Subject = "sj_1"});
    board_.PublishSession({.ID = "se_secretary", .Agent = "helper", .Own = true});
    // The personal owner's store: sj_1 takes sessions in pj_1, bound to Acme/Tools.
    personal_.placeable = {{"sj_1", "pj_1"}};
    api::Project& project = personal_.projects["pj_1"];
    project.ID = "pj_1";
    project.Name = "Tools of pj_1";
    project.Repos.emplace();
    auto repo = std::make_shared<api::ProjectRepo>();
    // Capitals on purpose: a request for acme/tools has to match this binding whatever its case.
    repo->Owner = "Acme";
    repo->Name = "Tools";
    project.Repos->push_back(repo);
    // The service holds pointers to both fakes, so what a test changes in them later, as with
    // Move, is what the service then sees.
    svc_ = Make([this](Options& o) {
      o.Personal = &personal_;
      o.Board = &board_;
    });
    // Signed out from here on; with a login set, the ops would be the server's and home() would
    // give no port.
    login_.Set(std::nullopt);
  }

  // A create of the helper agent in sj_1 under the command id.
  static api::SendSessionOpRequest Create(const std::string& cmd) {
    // No id is set, so SendSessionOp derives it from the command id; tests that need a particular
    // id set it themselves.
    api::SendSessionOpRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = cmd;
    r.Kind = api::SessionOpKind::CREATE;
    r.Agent = "helper";
    r.SubjectID = "sj_1";
    return r;
  }

  port::testing::FakePersonalOps personal_;
  workboard::Board board_;
};

TEST_F(PersonalOpsTest, ACreateIsTakenOnceForItsCommand) {
  std::shared_ptr<const base::Signal> moved = svc_->OpsMoved();
  api::SendSessionOpRequest req = Create("cmd_1");
  // The spaces show that the title is trimmed before it is stored.
  req.Title = "  first  ";
  api::SessionOpResult first = svc_->sessionOps().SendSessionOp(req);
  EXPECT_TRUE(moved->Notified());
  ASSERT_TRUE(first.Op && first.Receipt);
  EXPECT_EQ(first.Op->ID, opIDFor("local", "cmd_1"));
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The session id is new for each op taken, so only its form can be checked here; the replay
  // below compares it with this first one.
  EXPECT_TRUE(hostcontract::HexID(first.Op->SessionID, "se_")) << first.Op->SessionID;
  EXPECT_EQ(first.Op->GetTitle(), "first");
  EXPECT_EQ(first.Op->GetAgent(), "helper");
  EXPECT_EQ(first.Op->GetProjectID(), "pj_1");
  EXPECT_EQ(first.Op->Device, svc_->DeviceID());
  EXPECT_EQ(first.Op->State, State::ACCEPTED);
  // Recorded under the SHA-256 of the request without its write meta, its members in name order.
  EXPECT_EQ(personal_.FingerprintOf(first.Op->ID),
            "be644570dbe39dc6e1da7cd0cafe8e2c3beadaea7f168a93ef6b003ae5ddeafb");
  // Made now, to the millisecond, and good for a day.
  const base::Time made = hostcontract::ParseTimestamp(first.Op->CreatedAt);
  // CreatedAt keeps milliseconds, so the clock's time is cut to the same precision before the two
  // are compared.
  EXPECT_EQ(made, base::FromUnixMilli(base::UnixMilli(clock_.Now())));
  EXPECT_EQ(hostcontract::ParseTimestamp(first.Op->ExpiresAt), made + 24 * base::kHour);

  // The same command again: the same op as it stands now, replayed.
  personal_.Move(first.Op->ID, State::RUNNING);
  // The op has moved on to RUNNING in the meantime, so this tells a replay that reads the stored
  // op from one that repeats the first answer.
  api::SessionOpResult again = svc_->sessionOps().SendSessionOp(req);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Op->SessionID, first.Op->SessionID);
  EXPECT_EQ(again.Op->State, State::RUNNING);
  // Two sends, one record: the replay did not take a second op.
  EXPECT_EQ(personal_.recorded, 1);
  // The same command with other content is the command's reuse.
  api::SendSessionOpRequest other = req;
  // The title is part of the fingerprint, so the command now stands for a different request and is
  // refused instead of replayed.
  other.Title = "second";
  EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().SendSessionOp(other); }),
            "COMMAND_REUSED common.command_id_was_already_used write_meta.command_id");

  // Another command naming the same op: with the same content the stored op, replayed; with
  // other content refused on the id.
  api::SendSessionOpRequest named = req;
  // Copying req copied the pointer to its write meta, so a new one is made; setting the command id
  // through the shared one would change req too.
  named.WriteMeta = std::make_shared<api::WriteMeta>();
  named.WriteMeta->CommandID = "cmd_2";
  // This is the id SendSessionOp filled in for the first request, so what reaches the personal
  // store's path differs only in the command id, which the fingerprint leaves out.
  named.ID = first.Op->ID;
  api::SessionOpResult same = svc_->sessionOps().SendSessionOp(named);
  EXPECT_EQ(same.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The receipt gives the time the op was first taken, not the time of this send.
  EXPECT_EQ(same.Receipt->RecordedAt, first.Op->CreatedAt);
  EXPECT_EQ(same.Op->SessionID, first.Op->SessionID);
  named.WriteMeta->CommandID = "cmd_3";
  named.Title = "third";
  // The refusal names the id and not the command: cmd_3 is new, but the op id already stands for
  // other content.
  EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().SendSessionOp(named); }),
            "COMMAND_REUSED records.op_id_was_used_another id");

  // Read back while signed out.
  api::GetSessionOpRequest get;
  get.ID = first.Op->ID;
  EXPECT_EQ(svc_->sessionOps().GetSessionOp(get).Op->State, State::RUNNING);
  // The id is well formed, so it passes the check and reaches the lookup; signed out, the personal
  // store's "no op" is the final answer.
  get.ID = "op_00000000000000000000000000000000";
  EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().GetSessionOp(get); }), "NOT_FOUND records.no_op id");
}

TEST_F(PersonalOpsTest, ACreateIsCheckedBeforeItIsTaken) {
  using Edit = std::function<void(api::SendSessionOpRequest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string refusal;
  };
  // Each case starts from a create that would be taken and spoils it, so the refusal comes from
  // the edit. A session id is refused for being set at all, even when empty. MESSAGE is a known
  // kind that is not taken, which is a failed precondition, while 0 and 14 are invalid arguments.
  const std::vector<Case> cases = {
      {"an id in capitals", [](auto& r) { r.ID = "op_0123456789ABCDEF0123456789ABCDEF"; },
       "INVALID_ARGUMENT records.id_must_op_32_hex id"},
      {"a short id", [](auto& r) { r.ID = "op_0123"; },
       "INVALID_ARGUMENT records.id_must_op_32_hex id"},
      {"a message", [](auto& r) { r.Kind = api::SessionOpKind::MESSAGE; },
       "FAILED_PRECONDITION records.only_create_ops_taken_yet kind"},
      {"kind 0", [](auto& r) { r.Kind = api::SessionOpKind::UNSPECIFIED; },
       "INVALID_ARGUMENT records.kind_must_one_session_op kind"},
      {"kind 14", [](auto& r) { r.Kind = static_cast<api::SessionOpKind>(14); },
       "INVALID_ARGUMENT records.kind_must_one_session_op kind"},
      {"a session named", [](auto& r) { r.SessionID = ""; },
       "INVALID_ARGUMENT records.create_names_no_session_id session_id"},
      {"a text", [](auto& r) { r.Text = "hi"; },
       "INVALID_ARGUMENT records.create_takes_subject_agent_title "},
      {"a base without a worktree", [](auto& r) { r.WorktreeBase = "main"; },
       "INVALID_ARGUMENT records.base_what_new_worktree_starts worktree_base"},
      {"carry without a worktree", [](auto& r) { r.WorktreeCarry = true; },
       "INVALID_ARGUMENT records.uncommitted_changes_brought_into_new worktree_carry"},
      {"a repository without a worktree", [](auto& r) { r.Repo = "acme/tools"; },
       "INVALID_ARGUMENT records.repository_session_new_worktree worktree"},
      {"a repository without a name",
       [](auto& r) {
         // The worktree is asked for so that the case gets past the rule of the one before and
         // reaches the check of the name's form.
         r.Repo = "acme";
         r.Worktree = true;
       },
       "INVALID_ARGUMENT records.repo_must_github_owner_name repo"},
      {"a repository named ..",
       [](auto& r) {
         // Has an owner and a name part, but ".." is not accepted as a repository name.
         r.Repo = "acme/..";
         r.Worktree = true;
       },
       "INVALID_ARGUMENT records.repo_must_github_owner_name repo"},
      {"a repository the project does not bind",
       [](auto& r) {
         // The form is right, so what refuses it is the project: pj_1 binds only Acme/Tools.
         r.Repo = "acme/other";
         r.Worktree = true;
       },
       "FAILED_PRECONDITION records.project_binds_no_repository repo"},
      {"a fork with a worktree",
       [](auto& r) {
         // se_parent exists and can be forked, so only the worktree can be at fault.
         r.ForkOf = "se_parent";
         r.Worktree = true;
       },
       "INVALID_ARGUMENT records.fork_works_where_parent_does worktree"},
      {"a fork of no session", [](auto& r) { r.ForkOf = "se_none"; },
       "NOT_FOUND records.no_session_yours_fork fork_of"},
      {"a fork of the secretary", [](auto& r) { r.ForkOf = "se_secretary"; },
       "FAILED_PRECONDITION records.secretary_s_own_session_not fork_of"},
      {"a fork as another agent",
       [](auto& r) {
         // The agent is paused as well, yet the answer is about the parent's agent: the fork rule
         // is applied first.
         r.ForkOf = "se_parent";
         r.Agent = "resting";
       },
       "INVALID_ARGUMENT records.fork_runs_parent_s_agent agent"},
      {"a bad agent name", [](auto& r) { r.Agent = "no spaces"; },
       "INVALID_ARGUMENT records.agent_must_name_one_your agent"},
      {"another owner's agent", [](auto& r) { r.Agent = "bob:helper"; },
       "NOT_FOUND records.no_agent_yours_you_may agent"},
      {"an agent not hosted", [](auto& r) { r.Agent = "nobody"; },
       "NOT_FOUND records.no_agent_yours_you_may agent"},
      {"a paused agent", [](auto& r) { r.Agent = "resting"; },
       "FAILED_PRECONDITION records.paused_resume_first agent"},
      {"an agent without a workdir", [](auto& r) { r.Agent = "homeless"; },
       "FAILED_PRECONDITION records.agent_has_no_workdir_give agent"},
      // The subject is checked before the agent is looked for.
      {"a paused agent in no subject",
       [](auto& r) {
         r.Agent = "resting";
         r.SubjectID = "sj_gone";
       },
       "NOT_FOUND records.no_subject subject"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new command id for each case, so that none can be taken for a replay or a reuse of an
    // earlier one.
    api::SendSessionOpRequest r = Create("cmd_check_" + std::to_string(++n));
    c.edit(r);
    EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().SendSessionOp(r); }), c.refusal) << c.name;
  }
  // No refused request left a record, so each check runs before the op is stored.
  EXPECT_EQ(personal_.recorded, 0);
}

TEST_F(PersonalOpsTest, ARepositoryAndAForkAreTakenInTheirForms) {
  api::SendSessionOpRequest repo = Create("cmd_repo");
  // Spaces and capitals go in; the op carries the trimmed, lower-case form, which also has to
  // match the binding written as Acme and Tools.
  repo.Repo = "  Acme/Tools ";
  repo.Worktree = true;
  repo.WorktreeBase = "main";
  api::SessionOpResult got = svc_->sessionOps().SendSessionOp(repo);
  EXPECT_EQ(got.Op->GetRepo(), "acme/tools");
  EXPECT_TRUE(got.Op->GetWorktree());
  EXPECT_EQ(got.Op->GetWorktreeBase(), "main");

  // A fork runs as its parent's agent, in its parent's subject; "local:" names this owner.
  api::SendSessionOpRequest fork = Create("cmd_fork");
  fork.Agent = "local:helper";
  // Create fills in a subject; it is cleared so that the one in the result can only have come from
  // the parent session.
  fork.SubjectID.reset();
  fork.ForkOf = "se_parent";
  got = svc_->sessionOps().SendSessionOp(fork);
  EXPECT_EQ(got.Op->GetAgent(), "helper");
  EXPECT_EQ(got.Op->GetSubjectID(), "sj_1");
  EXPECT_EQ(got.Op->GetForkOf(), "se_parent");
  // Unset, not false: a fork works where its parent does, so the op says nothing about a worktree.
  EXPECT_FALSE(got.Op->IsSetWorktree());
}

TEST_F(PersonalOpsTest, SignedInTheOpIsTheServers) {
  // The login is set after the service was made, so this also shows that each send looks at the
  // login of the moment.
  login_.Set(testing::Login());
  // The refusal has no field, as it concerns the whole request; hence the space at the end.
  EXPECT_EQ(RefusalOf([&] { svc_->sessionOps().SendSessionOp(Create("cmd_in")); }),
            "FAILED_PRECONDITION records.signed_server_s_operation_host ");
  EXPECT_EQ(personal_.recorded, 0);
}

TEST_F(PersonalOpsTest, AnOpSentAsAClientSendsItIsAnsweredAsItsRouteAnswers) {
  // SendOp is the way in for callers inside the program; it must give the same typed result as the
  // operation, with the op recorded once.
  const api::SessionOpResult got = svc_->SendOp(Create("cmd_sent"));
  ASSERT_TRUE(got.Op);
  EXPECT_EQ(got.Op->GetProjectID(), "pj_1");
  EXPECT_EQ(personal_.recorded, 1);
  // A refusal comes back typed, as the operation itself refuses.
  api::SendSessionOpRequest elsewhere = Create("cmd_elsewhere");
  // The personal store places only sj_1, so a create in sj_2 is refused.
  elsewhere.SubjectID = "sj_2";
  // The direct call's refusal serves as the yardstick, so this test holds the two ways in to the
  // same code, key and field without fixing their text.
  const std::string refused = RefusalOf([&] { svc_->sessionOps().SendSessionOp(elsewhere); });
  EXPECT_NE(refused, "");
  EXPECT_EQ(RefusalOf([&] { svc_->SendOp(elsewhere); }), refused);
}

TEST_F(PersonalOpsTest, SignedOutAProjectIsNamedByThePersonalOwnersRecord) {
  // The name comes from the project put into the personal store in SetUp. An id that is empty or
  // holds a slash, a space or dots gives an empty name and no error.
  EXPECT_EQ(svc_->ProjectName("pj_1"), "Tools of pj_1");
  // Only a plain id is looked up.
  for (const char* id : {"", "pj/1", "pj 1", "../pj_1"}) EXPECT_EQ(svc_->ProjectName(id), "") << id;
}

}  // namespace
}  // namespace quav::records::service
