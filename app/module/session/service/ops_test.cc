// The session ops the account server gives this device, served by the real service on the echo
// harness over the in-memory Ops port: each op recorded once and told until acknowledged, run in
// its session's order, refused reports ending it, its text built with the files it brings, and
// the steps of its kinds.
#include "app/module/session/dal/ops.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service_testing.h"
#include "app/port/testing/session_ops.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

using port::testing::ops::kAccount;
using port::testing::ops::kElsewhere;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using State = api::SessionOpState;
using Kind = api::SessionOpKind;

// An account that is not the signed-in one; cases set it as requester or owner to reach the
// refusals that kAccount's own ops get past.
constexpr char kOther[] = "acc_bob";

// Drives a real service against the fake Ops port: a test gives ops to ops_, runs passes by hand
// with Pass() or PassUntilEnded(), then compares what was told (ReportsOf, ops_.Reports()) with
// what the store kept (Row). Row states appear here as numbers: 2 delivered, 4 succeeded, 5
// failed, 6 cancelled, 7 expired.
class OpsTest : public ServiceTest {
 protected:
  // The service is not built here. Each test calls NewOps() itself, so it can first add a session
  // or choose the loop and options the service starts with.
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
  }
  // With loop off nothing serves ops on its own, so reports appear only through the passes a test
  // runs and their order can be compared exactly. The tweak runs last, after the defaults, and can
  // therefore override any of them.
  void NewOps(bool loop = false, const std::function<void(Options&)>& tweak = {}) {
    Options o = Opts();
    o.Ops = &ops_;
    o.Login = &login_;
    o.ServeOps = loop;
    o.DataDir = root_ + "/data";
    // The folder has to exist before the service is built, since the files an op brings are kept
    // under the data folder.
    base::MakeDirs(o.DataDir);
    if (tweak) tweak(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // An op of the session given to this device by its owner.
  static api::SessionOp Op(const std::string& id, Kind kind, int64_t seq = 1,
                           const std::string& session = kSession) {
    api::SessionOp op;
    op.ID = id;
    op.SessionID = session;
    op.Seq = seq;
    op.Kind = kind;
    op.State = State::ACCEPTED;
    // Requester, owner and signed-in login are one account, the case with the fewest refusals;
    // tests about permissions change these fields afterwards.
    op.Requester = op.Owner = kAccount;
    op.RequesterID = kAccount;
    op.Device = "dev_here";
    // Far enough ahead that no op expires while a test runs; a test about expiry sets a past time
    // instead.
    op.ExpiresAt = "2999-01-01T00:00:00Z";
    return op;
  }
  Reports::Served Pass() {
    // The pass runs on the caller's thread and has finished when this returns; the 30 s limit
    // bounds its work. A failure the pass does not handle itself, such as an UNAVAILABLE report,
    // comes out as an exception.
    return svc_->reports().serveOps(base::Context().WithTimeout(30 * base::kSecond), login_.login);
  }
  std::optional<dal::LocalOp> Row(const std::string& id) {
    std::optional<dal::LocalOp> row;
    st_->Read([&](store::Tx& tx) {
      // Rows are keyed by server and account as well as op id, so the lookup needs the same pair
      // the service stores under. The result is empty when this device has no row of the op.
      row = dal::GetOp(tx, {port::testing::ops::kServer, kAccount}, id);
    });
    return row;
  }
  // Passes until the op's row has ended (and the pass told it), at most 10 s of status changes.
  void PassUntilEnded(const std::string& id) {
    // One limit for the whole loop, not for each wait, so a steady stream of status changes cannot
    // keep a stuck op going past 10 s.
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    for (;;) {
      // The signal is taken before the pass and before the row is read. A change that lands in
      // between then wakes the wait below at once; taken afterwards, that change would be missed
      // and the loop could sit until the limit.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      Pass();
      std::optional<dal::LocalOp> row = Row(id);
      // States from 4 up are ends. Reported must match as well: a row can have ended here while
      // the server has not yet acknowledged it, as with a refused expiry (State 7, Reported 2).
      if (row && row->State >= 4 && row->Reported == row->State) return;
      if (!changed->Wait(limit)) {
        ADD_FAILURE() << "the op " << id << " never ended";
        return;
      }
    }
  }
  std::vector<std::string> ReportsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& r : ops_.Reports()) {
      // Report lines start with the id and a space. The space keeps op_1 from also matching the
      // lines of op_14.
      if (r.starts_with(id + " ")) out.push_back(r);
    }
    return out;
  }

  // The fakes belong to the fixture, not to the service, so the reports and requests they recorded
  // are still there after a test replaces svc_.
  port::testing::FakeSessionOps ops_;
  port::testing::FakeSignedIn login_{port::testing::ops::OpsLogin()};
};

// ---- once, in order, told until acknowledged ----

TEST_F(OpsTest, AnOpIsDeliveredOnceAndNotToldAgainAfterARestart) {
  NewOps();
  // Seq 2 runs on the server's side: the START waits, DELIVERED.
  api::SessionOp running = Op("op_2", Kind::RENAME, 2);
  running.State = State::RUNNING;
  // An op of another device is not run here; it matters only for the order, as seq 2 of the same
  // session that seq 3 has to wait for.
  running.Device = kElsewhere;
  ops_.Give(running);
  ops_.Give(Op("op_3", Kind::START, 3));
  EXPECT_FALSE(Pass().waiting);
  // The second pass finds the START delivered and told already, so the list below still holds one
  // report.
  Pass();
  EXPECT_THAT(ops_.Reports(), ElementsAre("op_3 DELIVERED"));
  ASSERT_TRUE(Row("op_3"));
  EXPECT_EQ(Row("op_3")->State, 2);
  EXPECT_EQ(Row("op_3")->Reported, 2);

  // A new host on the same store knows the delivery was told.
  svc_.reset();
  // The old service was reset first because the assignment inside NewOps() builds the new one
  // before it drops the old, which would put two hosts on the same store at once.
  NewOps();
  Pass();
  EXPECT_THAT(ops_.Reports(), ElementsAre("op_3 DELIVERED"));

  // Once seq 2 has ended the START goes, and its end is told.
  running.State = State::SUCCEEDED;
  // Giving the same id again replaces the op in the copy; this is how the test plays progress made
  // on the other device.
  ops_.Give(running);
  // The session is added only now: up to here the START was held back by seq 2 and never reached
  // the step that needs it.
  AddSession();
  PassUntilEnded("op_3");
  EXPECT_THAT(ReportsOf("op_3"), ElementsAre("op_3 DELIVERED", "op_3 RUNNING", "op_3 SUCCEEDED"));
  EXPECT_TRUE(svc_->runEngine().RuntimeAvailability(kSession).live);
  // Its command ids are derived from the op: a repeat after a restart replays.
  std::vector<std::string> ids;
  for (const api::ReportSessionOpRequest& r : ops_.Requests()) {
    ids.push_back(r.WriteMeta->CommandID);
  }
  // Requests of both services are in this list. Three ids for three states shows that the restart
  // caused no second report of the delivery.
  EXPECT_THAT(ids, ElementsAre("op-op_3-delivered", "op-op_3-running", "op-op_3-succeeded"));
}

// Calls ready() and joinReady() directly, without a pass, for an op of seq 3. A START needs the
// lower ops ended, whichever way they ended; a STOP needs them only delivered; joining needs them
// at least running, whatever the op's own kind.
TEST_F(OpsTest, AnOpIsReadyOnceTheEarlierOpsOfItsSessionGotFarEnough) {
  NewOps();
  struct Case {
    std::string name;
    Kind kind;
    std::map<int64_t, State> copy;   // the copy's ops of the session below seq 3
    std::map<int64_t, State> local;  // this device's rows of them
    // Whether the records copy is fed live. If it is, numbers below the lowest known one may be
    // missing; if not, a gap counts as an op that could still be open. With only seq 2 known and
    // ended, seq 3 is ready when live and not ready otherwise.
    bool live;
    bool ready, join_ready;
  };
  const std::vector<Case> cases = {
      {"a start waits on a running op",
       Kind::START,
       {{1, State::SUCCEEDED}, {2, State::RUNNING}},
       {},
       true,
       false,
       true},
      {"a start goes once it succeeded",
       Kind::START,
       {{1, State::SUCCEEDED}, {2, State::SUCCEEDED}},
       {},
       true,
       true,
       true},
      {"failed", Kind::START, {{1, State::SUCCEEDED}, {2, State::FAILED}}, {}, true, true, true},
      {"cancelled",
       Kind::START,
       {{1, State::SUCCEEDED}, {2, State::CANCELLED}},
       {},
       true,
       true,
       true},
      {"expired", Kind::START, {{1, State::SUCCEEDED}, {2, State::EXPIRED}}, {}, true, true, true},
      {"a stop goes at delivered",
       Kind::STOP,
       {{1, State::SUCCEEDED}, {2, State::DELIVERED}},
       {},
       true,
       true,
       false},
      {"a stop waits on an accepted op",
       Kind::STOP,
       {{1, State::SUCCEEDED}, {2, State::ACCEPTED}},
       {},
       true,
       false,
       false},
      {"a message waits on a running op but may join",
       Kind::MESSAGE,
       {{1, State::SUCCEEDED}, {2, State::RUNNING}},
       {},
       true,
       false,
       true},
      {"this device's row counts when it is further",
       Kind::START,
       {{1, State::SUCCEEDED}, {2, State::RUNNING}},
       {{2, State::SUCCEEDED}},
       true,
       true,
       true},
      {"the live feed needs nothing below the lowest it knows",
       Kind::START,
       {{2, State::SUCCEEDED}},
       {},
       true,
       true,
       true},
      {"without the live feed every number must be known",
       Kind::START,
       {{2, State::SUCCEEDED}},
       {},
       false,
       false,
       false},
      {"without it, all known and ended",
       Kind::START,
       {{1, State::FAILED}, {2, State::SUCCEEDED}},
       {},
       false,
       true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a session of its own, 0x100 for the first, 0x101 for the next, because order
    // is judged per session and an earlier case's ops would otherwise count in a later one.
    const std::string session = fmt::format("se_{:032x}", 0x100 + n++);
    for (const auto& [seq, state] : c.copy) {
      api::SessionOp op = Op(fmt::format("{}_{}", session, seq), Kind::RENAME, seq, session);
      op.State = state;
      op.Device = kElsewhere;
      ops_.Give(op);
    }
    // The local row may be further than the copy, as when this device ended an op and the copy has
    // not caught up. In that case the copy says seq 2 is RUNNING and the row says SUCCEEDED, and
    // the further one decides.
    st_->Commit([&](store::Tx& tx) {
      for (const auto& [seq, state] : c.local) {
        const std::string id = fmt::format("{}_{}", session, seq);
        dal::InsertOp(tx, {port::testing::ops::kServer, kAccount}, id, session, seq, 6, 0);
        dal::MoveOp(tx, {port::testing::ops::kServer, kAccount}, id, static_cast<int64_t>(state),
                    "", 0);
      }
    });
    ops_.SetLive(c.live);
    // This op is never given to the port: the checks take it as an argument and look up only the
    // ops before it.
    const api::SessionOp op = Op(session + "_3", c.kind, 3, session);
    EXPECT_EQ(svc_->reports().ready(op, login_.login), c.ready) << c.name;
    EXPECT_EQ(svc_->reports().joinReady(op, login_.login), c.join_ready) << c.name;
  }
}

// The one test that runs the service's own loop, so it calls no Pass() and has to wait for the
// report.
TEST_F(OpsTest, TheLoopServesAnOpOnceTheCopyOffersIt) {
  AddSession();
  NewOps(true);
  api::SessionOp op = Op("op_r", Kind::RENAME);
  op.Title = "Renamed from afar";
  ops_.Give(op);
  ops_.Fire();
  // The rename is done before its success is told, so once this report is in, the title can be
  // read without a further wait.
  ASSERT_TRUE(ops_.AwaitReport("op_r", State::SUCCEEDED));
  EXPECT_EQ(svc_->sessions().Get(api::GetSessionRequest{kSession}).Summary->Session->Title,
            "Renamed from afar");
}

TEST_F(OpsTest, ARefusedReportEndsTheOpAsCancelledUnlessItIsAnExpiryTheCopyShowsOpen) {
  NewOps();
  struct Case {
    std::string code;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"NOT_FOUND", true},
      {"FAILED_PRECONDITION", true},
      {"PERMISSION_DENIED", true},
      {"UNAVAILABLE", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("op_{}", n++);
    // The answer holds c and id by reference, so it must be replaced before a pass that follows
    // this iteration. The next round does so, and the answer set after the loop does it for the
    // last round.
    ops_.AnswerWith(
        [&](const api::ReportSessionOpRequest& r) -> std::optional<api::SessionOpResult> {
          // Only this op's reports are refused. Returning nothing leaves the answer to the fake,
          // which acknowledges the report as usual.
          if (r.ID == id) throw port::ServerError(c.code, "id", "the op " + id + " is gone");
          return std::nullopt;
        });
    // The refusal meets the op's first report, so the op ends before its kind is ever looked at.
    // The separate session keeps an op left open, like the UNAVAILABLE one, from holding back the
    // next.
    ops_.Give(Op(id, static_cast<Kind>(14), 1, fmt::format("se_{:032x}", 0x200 + n)));
    if (c.cancelled) {
      Pass();
      EXPECT_EQ(Row(id)->State, 6) << c.code;
      EXPECT_EQ(Row(id)->Reported, 6) << c.code;
      // The server's message becomes the reason in the row, without the error code.
      EXPECT_EQ(Row(id)->Reason, "the op " + id + " is gone") << c.code;
      // Ended here: not reported again.
      Pass();
      EXPECT_EQ(ReportsOf(id).size(), 1u) << c.code;
    } else {
      // UNAVAILABLE says nothing about the op itself, so the pass throws and the row keeps
      // Reported 0: the delivery is still owed and can be told again.
      EXPECT_THROW(Pass(), port::ServerError) << c.code;
      EXPECT_EQ(Row(id)->Reported, 0) << c.code;
    }
  }

  // An expiry refused while the copy still shows the op open stays untold.
  ops_.AnswerWith([](const api::ReportSessionOpRequest& r) -> std::optional<api::SessionOpResult> {
    // Only the expiry is refused. The delivery before it is acknowledged, which is why Reported
    // stops at 2 while State goes on to 7.
    if (r.State == State::EXPIRED) throw port::ServerError("FAILED_PRECONDITION", "", "not yet");
    return std::nullopt;
  });
  api::SessionOp late = Op("op_late", Kind::START, 1, fmt::format("se_{:032x}", 0x2ff));
  late.ExpiresAt = "2000-01-01T00:00:00Z";
  ops_.Give(late);
  Reports::Served served = Pass();
  EXPECT_EQ(Row("op_late")->State, 7);
  EXPECT_EQ(Row("op_late")->Reason, "not run by its time");
  EXPECT_EQ(Row("op_late")->Reported, 2);
  EXPECT_TRUE(served.unreported);
  // A single pass tells the expiry twice, and both times it is refused. Unlike the refusals above,
  // this does not turn the op into a cancelled one.
  EXPECT_THAT(ReportsOf("op_late"),
              ElementsAre("op_late DELIVERED", "op_late EXPIRED not run by its time",
                          "op_late EXPIRED not run by its time"));
}

TEST_F(OpsTest, AnEndTheServerReachedOtherwiseStandsAsItSays) {
  AddSession();
  NewOps();
  api::SessionOp op = Op("op_r", Kind::RENAME);
  op.Title = "x";
  ops_.Give(op);
  ops_.AnswerWith([&](const api::ReportSessionOpRequest& r) -> std::optional<api::SessionOpResult> {
    if (r.State != State::SUCCEEDED) return std::nullopt;
    api::SessionOpResult out;
    // A copy of the op goes back with another end than the one reported, so the acknowledgement
    // itself carries the disagreement. The row must follow it: 5 with the server's reason,
    // although the rename succeeded here.
    out.Op = std::make_shared<api::SessionOp>(op);
    out.Op->State = State::FAILED;
    out.Op->Reason = "cancelled by its sender";
    return out;
  });
  Pass();
  EXPECT_EQ(Row("op_r")->State, 5);
  EXPECT_EQ(Row("op_r")->Reason, "cancelled by its sender");
  EXPECT_EQ(Row("op_r")->Reported, 5);
}

TEST_F(OpsTest, ReasonsAsTheyAreToldAndAnOpOfAKindNotKnownYet) {
  NewOps();
  ops_.Give(Op("op_14", static_cast<Kind>(14)));
  Pass();
  // The delivery is reported before the failure, so only the last line is compared.
  EXPECT_THAT(ReportsOf("op_14").back(),
              HasSubstr("op_14 FAILED this device's quav does not know op kind 14 yet: update "
                        "quav on this device, then send it again"));

  // A reason of 600 characters goes as its first 499 and an ellipsis: characters, not bytes.
  std::string long_reason;
  // Each of these characters takes two bytes, so a cut by bytes would keep about half as much
  // text, or split a character.
  for (int i = 0; i < 600; ++i) long_reason += "\xc3\xa9";  // é
  svc_->reports().reportOp(base::Context(), "op_14", State::FAILED, long_reason, login_.login);
  std::string told;
  for (int i = 0; i < 499; ++i) told += "\xc3\xa9";
  told += "\xe2\x80\xa6";
  EXPECT_TRUE(ops_.Requests().back().GetReason() == told) << "cut to 499 and the ellipsis";
  // 1000 bytes are 500 of the two-byte characters, exactly the longest reason sent uncut. One of
  // 600 becomes 499 plus the ellipsis, again 500 characters.
  const std::string five_hundred = long_reason.substr(0, 1000);
  svc_->reports().reportOp(base::Context(), "op_14", State::FAILED, five_hundred, login_.login);
  EXPECT_TRUE(ops_.Requests().back().GetReason() == five_hundred) << "500 go as they are";
}

// The owner's ARCHIVE succeeds and the owner's CONTINUE gets past the uploads check, failing later
// for a reason of its own. The owner's INPUT is refused, and so is a RENAME when somebody else
// asks for it, so both kind and requester decide.
TEST_F(OpsTest, AnOrganisationsOpNeedsUploadsButForTheOwnersOwnLifecycle) {
  AddSession();
  NewOps();  // no account server: uploads are off
  struct Case {
    std::string id;
    Kind kind;
    std::string requester;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"op_in", Kind::INPUT, kAccount, "uploads are off on that device"},
      {"op_msg", Kind::MESSAGE, kOther, "uploads are off on that device"},
      {"op_ren_other", Kind::RENAME, kOther, "uploads are off on that device"},
      {"op_arch", Kind::ARCHIVE, kAccount, ""},
      {"op_cont", Kind::CONTINUE, kAccount, "the session could not be continued"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The ops share one session with seq 1 to 5. A failed op counts as ended, so a refusal does
    // not hold up the next and one pass serves all five.
    api::SessionOp op = Op(c.id, c.kind, ++n);
    op.Org = "org_1";
    op.Requester = c.requester;
    op.Text = "hello";
    ops_.Give(op);
  }
  Pass();
  for (const Case& c : cases) {
    ASSERT_TRUE(Row(c.id)) << c.id;
    if (c.reason.empty()) {
      EXPECT_EQ(Row(c.id)->State, 4) << c.id << ": " << Row(c.id)->Reason;
    } else {
      EXPECT_EQ(Row(c.id)->State, 5) << c.id;
      EXPECT_THAT(Row(c.id)->Reason, HasSubstr(c.reason)) << c.id;
    }
  }
}

// ---- the text and files of an op's message ----

TEST_F(OpsTest, AMessageOpIsTypedWithTheFilesItBringsAndEndsWithItsTurn) {
  AddSession();
  NewOps();
  api::SessionOpFile f;
  f.ID = "of_1";
  f.Name = "notes.txt";
  f.Size = 5;
  // Size and hash must fit the kept bytes, five for "hello"; the test after this one shows what
  // happens when either does not.
  f.Sha256 = base::Sha256Hex("hello");
  ops_.Keep("of_1", f, "hello");
  const std::string local = root_ + "/mine.txt";
  base::WriteFileAtomic(local, "on this device");
  api::SessionOp op = Op("op_in", Kind::INPUT);
  op.Text = "look";
  op.Files.emplace().push_back(std::make_shared<api::SessionOpFile>(f));
  op.DevicePaths = std::vector<std::string>{local};
  ops_.Give(op);
  PassUntilEnded("op_in");
  EXPECT_EQ(Row("op_in")->State, 4) << Row("op_in")->Reason;

  // The echo harness answers, so the transcript holds more than the person's message; the filter
  // leaves what was typed and shows that it was typed once.
  std::vector<model::Message> persons;
  for (const model::Message& m : Messages()) {
    if (m.Author == model::Author::kPerson) persons.push_back(m);
  }
  ASSERT_EQ(persons.size(), 1u);
  // The message's external id is built from the op id, which ties the typed message to its op. The
  // row keeps the message id as well.
  EXPECT_EQ(persons[0].ExtID, "person-op_in");
  EXPECT_EQ(persons[0].ID, Row("op_in")->MessageID);
  std::vector<std::string> lines;
  // Splits on newlines and keeps the last piece even without one after it; for that piece end is
  // npos, and the length npos - at reaches to the end of the text.
  for (size_t at = 0;;) {
    const size_t end = persons[0].Text.find('\n', at);
    lines.push_back(persons[0].Text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << persons[0].Text;
  EXPECT_EQ(lines[0], "look");
  for (size_t i = 1; i < 3; ++i) {
    // Each file stands on its own line as a JSON string holding a path, so it has to be parsed
    // before it is opened. Files from the server come first, then those named on this device.
    const std::string path = nlohmann::json::parse(lines[i]).get<std::string>();
    EXPECT_EQ(base::ReadFile(path), i == 1 ? "hello" : "on this device") << path;
  }
  // Several passes may be needed before the turn ends, yet the content is fetched from the server
  // once.
  EXPECT_EQ(ops_.FileReads(), 1);
}

TEST_F(OpsTest, AFileThatIsNotTheOneAttachedOrNotThisDevicesToGiveFailsTheOp) {
  NewOps(false, [this](Options& o) {
    // With a limit of 4 bytes, "hello" is too big, while the 3-byte files and the declared size of
    // 4 are within it and reach the check they are meant to fail.
    settings_.Set("attachment_bytes", int64_t{4});
    o.Settings = &settings_;
  });
  const std::string local = root_ + "/secret.txt";
  base::WriteFileAtomic(local, "key");
  auto file = [](const std::string& id, int64_t size, std::string sha) {
    api::SessionOpFile f;
    f.ID = id;
    f.Name = id + ".txt";
    f.Size = size;
    f.Sha256 = std::move(sha);
    return f;
  };
  // Right size, wrong hash: "abc" is kept under the hash of "abd". The next file is the reverse,
  // the right hash with 4 declared for 3 bytes, so each check is shown to work alone.
  ops_.Keep("bad_sha", file("bad_sha", 3, base::Sha256Hex("abd")), "abc");
  ops_.Keep("bad_size", file("bad_size", 4, base::Sha256Hex("abc")), "abc");
  ops_.Keep("big", file("big", 5, base::Sha256Hex("hello")), "hello");
  struct Case {
    std::string id;
    std::function<void(api::SessionOp&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"gone",
       [&](auto& op) {
         op.Files.emplace().push_back(std::make_shared<api::SessionOpFile>(file("gone", 1, "")));
       },
       "the file gone.txt is no longer kept on the server"},
      {"sha",
       [&](auto& op) {
         op.Files.emplace().push_back(
             std::make_shared<api::SessionOpFile>(file("bad_sha", 3, base::Sha256Hex("abd"))));
       },
       "the file bad_sha.txt read from the server is not the one attached"},
      {"size",
       [&](auto& op) {
         op.Files.emplace().push_back(
             std::make_shared<api::SessionOpFile>(file("bad_size", 4, base::Sha256Hex("abc"))));
       },
       "the file bad_size.txt read from the server is not the one attached"},
      {"over the limit",
       [&](auto& op) {
         op.Files.emplace().push_back(
             std::make_shared<api::SessionOpFile>(file("big", 5, base::Sha256Hex("hello"))));
       },
       "the file big.txt is over this device's attachment limit (session.attachment_bytes)"},
      {"another's device path",
       [&](auto& op) {
         // The file exists, can be read and is under the limit, so what refuses the op is who
         // asked for it.
         op.Requester = kOther;
         op.DevicePaths = std::vector<std::string>{local};
       },
       "only the session's owner attaches files of this device"},
      {"a device path of a session not the login's",
       [&](auto& op) {
         // Here the requester is the session's owner, but that owner is not the signed-in account.
         // Comparing requester with owner alone would let this through.
         op.Requester = op.Owner = kOther;
         op.DevicePaths = std::vector<std::string>{local};
       },
       "only the session's owner attaches files of this device"},
      {"a relative path", [](auto& op) { op.DevicePaths = std::vector<std::string>{"docs/a.txt"}; },
       "the file a.txt on this device: path must be absolute"},
      {"a folder", [&](auto& op) { op.DevicePaths = std::vector<std::string>{root_}; },
       "on this device: path must name a readable regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // No session is added for these ids: the ops fail while their text is being built, before a
    // session is needed. Ids of their own keep the cases from waiting on each other.
    api::SessionOp op = Op("op_" + c.id, Kind::INPUT, 1, fmt::format("se_{:032x}", 0x400 + n++));
    op.Text = "see";
    c.edit(op);
    ops_.Give(op);
  }
  Pass();
  for (const Case& c : cases) {
    std::optional<dal::LocalOp> row = Row("op_" + c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->State, 5) << c.id;
    EXPECT_THAT(row->Reason, HasSubstr(c.reason)) << c.id;
  }
}

// ---- stop and continue ----

TEST_F(OpsTest, AStopOfAMessageNotTypedYetFailsItAndInterruptsNothing) {
  AddSession();
  NewOps();
  api::SessionOp running = Op("op_1", Kind::RENAME, 1);
  running.State = State::RUNNING;
  // The running op of another device keeps op_2 at DELIVERED: an INPUT has to wait for it, while
  // the STOP after it needs the earlier ops only delivered and can go in the same pass.
  running.Device = kElsewhere;
  ops_.Give(running);
  api::SessionOp input = Op("op_2", Kind::INPUT, 2);
  input.Text = "not yet";
  ops_.Give(input);
  api::SessionOp stop = Op("op_3", Kind::STOP, 3);
  stop.Cancels = "op_2";
  ops_.Give(stop);
  Pass();
  // The stopped message ends as FAILED, not CANCELLED, and the STOP itself succeeds although there
  // was no turn to interrupt.
  EXPECT_EQ(Row("op_2")->State, 5);
  EXPECT_EQ(Row("op_2")->Reason, "cancelled before it ran");
  EXPECT_EQ(Row("op_3")->State, 4) << Row("op_3")->Reason;
  EXPECT_THAT(ReportsOf("op_2").back(), "op_2 FAILED cancelled before it ran");
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(svc_->runEngine().RuntimeAvailability(kSession).live);
}

// The service's own actions, but for the continue, which is recorded.
class ContinueActions : public OpActions {
 public:
  explicit ContinueActions(OpActions* own) : own_(own) {}
  std::vector<std::string> continued;
  // When set, OpContinue throws this after recording the call, so a refused continue is still
  // listed in continued.
  std::exception_ptr refuse;

  void OpContinue(const std::string& command_id, const std::string& session_id) override {
    continued.push_back(command_id + " " + session_id);
    if (refuse) std::rethrow_exception(refuse);
  }
  std::shared_ptr<api::Session> SessionOf(const std::string& id) override {
    return own_->SessionOf(id);
  }
  void OpRename(const std::string& c, const std::string& s, const std::string& t) override {
    own_->OpRename(c, s, t);
  }
  void OpMove(const std::string& c, const std::string& s, bool a) override {
    own_->OpMove(c, s, a);
  }
  void OpShutdown(const std::string& c, const std::string& s) override { own_->OpShutdown(c, s); }
  void OpResume(const std::string& s) override { own_->OpResume(s); }
  void OpRestart(const std::string& c, const std::string& s) override { own_->OpRestart(c, s); }
  bool OpSettings(const std::string& c, const std::string& s, const std::optional<std::string>& m,
                  const std::optional<std::string>& e) override {
    return own_->OpSettings(c, s, m, e);
  }
  Rest AtRest(const std::string& s) override { return own_->AtRest(s); }
  std::pair<std::string, bool> CreateStep(const api::SessionOp& op) override {
    return own_->CreateStep(op);
  }
  Turn InputTurn(const std::string& s, const std::string& r, const std::string& m) override {
    return own_->InputTurn(s, r, m);
  }
  bool InTurn(const std::string& s) override { return own_->InTurn(s); }
  bool OpJoinable(const std::string& s) override { return own_->OpJoinable(s); }
  std::string OpHostCommand(const std::string& s, const std::string& t) override {
    return own_->OpHostCommand(s, t);
  }
  TurnInput OpInput(const std::string& s, const std::string& c, const Message& m) override {
    return own_->OpInput(s, c, m);
  }
  TurnInput OpJoin(const std::string& s, const std::string& c, const Message& m) override {
    return own_->OpJoin(s, c, m);
  }
  bool OpInterrupt(const std::string& s, const std::string& a) override {
    return own_->OpInterrupt(s, a);
  }
  void OpRespond(const std::string& c, const std::string& s, const Answer& a) override {
    own_->OpRespond(c, s, a);
  }

 private:
  OpActions* const own_;
};

TEST_F(OpsTest, AContinueGoesThroughTheContinueOfTheSessionUnderTheOpsCommand) {
  AddSession();
  NewOps();
  // Wraps the service's own actions before any op is given, so no continue can run past the
  // recorder.
  ContinueActions acts(&svc_->reports().ownActions());
  svc_->reports().useActions(&acts);
  const std::string elsewhere = fmt::format("se_{:032x}", 0x500);
  // The session was never added here. The op fails on that before OpContinue is called, which is
  // why continued lists op_go alone.
  ops_.Give(Op("op_gone", Kind::CONTINUE, 1, elsewhere));
  ops_.Give(Op("op_go", Kind::CONTINUE, 1));
  Pass();
  EXPECT_EQ(Row("op_gone")->Reason, "the session is gone from its device");
  EXPECT_EQ(Row("op_go")->State, 4) << Row("op_go")->Reason;
  EXPECT_THAT(acts.continued, ElementsAre(std::string("op-op_go-running ") + kSession));

  acts.refuse = std::make_exception_ptr(fail::SessionHostSignedOutRunQuav());
  // Seq 2 of the same session may go because op_go, seq 1, has ended.
  ops_.Give(Op("op_no", Kind::CONTINUE, 2));
  Pass();
  EXPECT_EQ(Row("op_no")->State, 5);
  EXPECT_THAT(Row("op_no")->Reason, HasSubstr("the session could not be continued: "));
  // The reason is meant for a person: it carries the failure's message but not its code.
  EXPECT_THAT(Row("op_no")->Reason, ::testing::Not(HasSubstr("FAILED_PRECONDITION")));
  // The service belongs to the fixture and outlives acts, which is local to this test, so the
  // pointer is taken back before acts is destroyed. The checks above are EXPECTs, which do not
  // return early and skip this line.
  svc_->reports().useActions(nullptr);
}

}  // namespace
}  // namespace quav::session::service
