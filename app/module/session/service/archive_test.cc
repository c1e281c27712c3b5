/*
 * Runs archive, unarchive and delete through the service and checks what is left: session and
 * runtime rows, receipts, refusal keys and the files under the attachments folder. The fixture
 * builds the requests, while its base supplies the store, the service and the runs. NewCrud comes
 * before the first session is created, and a launcher with its own settings is started before
 * NewCrud. Repeating a command id with the same request asks for a replay, so a step that must
 * really run takes a new id.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

class ArchiveTest : public CrudTest {
 protected:
  // ExpectedVersion stays unset, which skips the version check; a test of that check sets it on
  // the result.
  api::SessionMoveRequest MoveReq(const std::string& command, const std::string& id) {
    api::SessionMoveRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }
  // A delete carries its command id on the request itself, not in a WriteMeta as a move does.
  api::DeleteSessionRequest DeleteReq(const std::string& command, const std::string& id) {
    api::DeleteSessionRequest r;
    r.CommandID = command;
    r.ID = id;
    return r;
  }
  // lstat looks at the name and not at what a link points to, so a link counts as present even
  // when its target is gone.
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(ArchiveTest, ArchiveStopsTheLiveRunAndUnarchiveStartsNothing) {
  NewCrud();
  const std::string id = Created("c1");
  const std::string rt = StartReadyOf(id, "s1");
  api::SessionMoveRequest stale = MoveReq("a0", id);
  // The new session is at version 1, so 9 cannot match. The move's first read sees that and skips
  // the settle, and its write throws before the run is stopped; the run must therefore still be
  // live and unmarked.
  stale.ExpectedVersion = "9";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->archiving().Archive(stale); })),
            "session.session_at_version");
  EXPECT_TRUE(Runtime(rt).Live());
  EXPECT_FALSE(Runtime(rt).Stopped);

  api::SessionMoveResult r = svc_->archiving().Archive(MoveReq("a1", id));
  EXPECT_EQ(r.Session->State, api::SessionState::ARCHIVED);
  EXPECT_TRUE(r.Session->ArchivedAt);
  // Each move adds one to the version: 1 at creation, 2 after this archive.
  EXPECT_EQ(r.Receipt->Version, "2");
  // Archive may return before the run has ended, so the row is awaited rather than read once.
  model::Runtime ended = Await(rt, [](const model::Runtime& x) { return !x.Live(); });
  EXPECT_EQ(ended.StopIntent, "archive");
  EXPECT_TRUE(ended.Stopped);

  // A replay answers again and settles nothing; the same id for an unarchive is another request.
  const int64_t before = svc_->statuses().StatusCount();
  EXPECT_EQ(svc_->archiving().Archive(MoveReq("a1", id)).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  // The move notifies after a replay too, so the count must rise although nothing was written.
  EXPECT_GT(svc_->statuses().StatusCount(), before);
  // The payload names the move as well as the request, so a1 stored for session.archived does not
  // match session.unarchived and is refused instead of replayed.
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->archiving().Unarchive(MoveReq("a1", id)); })),
            "common.command_id_was_already_used");
  // A new id finds no receipt and reaches the state check, which words its refusal from the
  // current state and the verb.
  std::exception_ptr twice = base::Thrown([&] { svc_->archiving().Archive(MoveReq("a2", id)); });
  ASSERT_TRUE(base::As<fail::Error>(twice));
  EXPECT_EQ(base::As<fail::Error>(twice)->Message(), "a archived session cannot be archived");

  r = svc_->archiving().Unarchive(MoveReq("u1", id));
  EXPECT_EQ(r.Session->State, api::SessionState::ACTIVE);
  EXPECT_FALSE(r.Session->ArchivedAt);
  EXPECT_EQ(Row(id).RuntimeID, rt);  // nothing started
  std::exception_ptr again = base::Thrown([&] { svc_->archiving().Unarchive(MoveReq("u2", id)); });
  ASSERT_TRUE(base::As<fail::Error>(again));
  EXPECT_EQ(base::As<fail::Error>(again)->Message(), "a active session cannot be unarchived");
  EXPECT_EQ(base::As<fail::Error>(again)->Field(), "state");
}

TEST_F(ArchiveTest, ArchiveEndsARunHeldOnItsFolderQuestion) {
  NewCrud();
  const std::string id = Created("c1");
  // The run exists only as rows: a starting runtime made the session's current one, and an open
  // request that holds it.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime held;
    held.ID = "rt_held";
    held.SessionID = id;
    held.Generation = 1;
    held.State = model::RuntimeState::kStarting;
    dal::InsertRuntime(tx, held);
    tx.Exec("UPDATE session_session SET current_runtime_id = 'rt_held' WHERE id = ?", id);
    model::Request q;
    q.ID = "rq_1";
    q.SessionID = id;
    q.RuntimeID = "rt_held";
    q.ExtID = "host:folder-trust";
    q.Kind = "folder_trust";
    q.State = model::RequestState::kOpen;
    dal::InsertRequest(tx, q);
  });
  model::Request q;
  EXPECT_TRUE(CrudPeer::Held(*svc_, *st_, "rt_held", &q));
  EXPECT_EQ(q.ID, "rq_1");
  svc_->archiving().Archive(MoveReq("a1", id));
  // Read without waiting: the row must already be exited when Archive returns.
  model::Runtime rt = Runtime("rt_held");
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_EQ(rt.StopIntent, "archive");
  EXPECT_FALSE(CrudPeer::Held(*svc_, *st_, "rt_held", nullptr));
}

TEST_F(ArchiveTest, DeleteEndsTheRunAndRemovesEverything) {
  NewCrud();
  const std::string id = Created("c1");
  const std::string rt = StartReadyOf(id, "s1");
  Submit(rt, "hello");
  // Attachments, with a link that points out of them and a folder outside that must stay.
  const std::string outside = root_ + "/outside";
  base::MakeDirs(outside + "/keep");
  base::WriteFileAtomic(outside + "/keep/precious", "x");
  const std::string own = data_ + "/attachments/" + id;
  base::MakeDirs(own + "/sub");
  base::WriteFileAtomic(own + "/sub/a.png", "png");
  // One link lies at the top and one a level down, so both the first step of the removal and its
  // descent meet a link that must go as a name.
  ASSERT_EQ(::symlink(outside.c_str(), (own + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (own + "/sub/keep").c_str()), 0);
  const std::string kept = data_ + "/attachments/se_other";
  base::MakeDirs(kept);

  api::DeleteSessionResult r = svc_->archiving().Delete(DeleteReq("d1", id));
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The session row is gone, so the receipt has no version to report.
  EXPECT_FALSE(r.Receipt->Version);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 0);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 0);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_message"), 0);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_upload WHERE kind = 'session' AND hash = ''"),
            1);
  EXPECT_FALSE(Exists(own));
  EXPECT_TRUE(Exists(outside + "/keep/precious"));
  EXPECT_TRUE(Exists(kept));
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);

  // A replay changes no files.
  base::MakeDirs(own);
  // The stored receipt is answered before the session is loaded, so the missing row is no refusal,
  // and the file removal is not reached.
  EXPECT_EQ(svc_->archiving().Delete(DeleteReq("d1", id)).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_TRUE(Exists(own));
}

TEST_F(ArchiveTest, AttachmentsThatAreLinksAreNotFollowed) {
  NewCrud();
  const std::string outside = root_ + "/outside";
  base::MakeDirs(outside);
  base::WriteFileAtomic(outside + "/precious", "x");
  // The session's own folder a link out: the link goes, its target stays.
  const std::string a = Created("c1");
  base::MakeDirs(data_ + "/attachments");
  ASSERT_EQ(::symlink(outside.c_str(), (data_ + "/attachments/" + a).c_str()), 0);
  svc_->archiving().Delete(DeleteReq("d1", a));
  EXPECT_FALSE(Exists(data_ + "/attachments/" + a));
  EXPECT_TRUE(Exists(outside + "/precious"));
  // The attachments folder itself a link: nothing is removed through it.
  const std::string b = Created("c2");
  ::rmdir((data_ + "/attachments").c_str());
  // A folder with the session's name waits behind the link, so following the link would remove it.
  base::MakeDirs(outside + "/" + b);
  ASSERT_EQ(::symlink(outside.c_str(), (data_ + "/attachments").c_str()), 0);
  svc_->archiving().Delete(DeleteReq("d2", b));
  EXPECT_TRUE(Exists(outside + "/" + b));
  // The failed removal is caught and logged after the row's delete has committed, so the delete
  // itself still succeeds.
  EXPECT_THAT(Log(), ::testing::HasSubstr("a deleted session's attachments were not removed"));
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 0);
}

TEST_F(ArchiveTest, DeleteRefusals) {
  NewCrud();
  const std::string id = Created("c1");
  api::CreateSessionRequest own = CreateReq("own", std::nullopt);
  Spec spec;
  spec.Purpose = "secretary";
  spec.Workdir = home_;
  spec.Harness = "echo";
  const std::string secretary = svc_->sessions().CreateAs(own, spec).Session->ID;
  struct Case {
    std::string name;
    api::DeleteSessionRequest req;
    std::string key;
  };
  api::DeleteSessionRequest stale = DeleteReq("d-stale", id);
  stale.ExpectedVersion = "5";
  std::vector<Case> cases = {
      {"empty command id", DeleteReq("", id), "session.command_id_must_1_128"},
      {"129 bytes", DeleteReq(std::string(129, 'x'), id), "session.command_id_must_1_128"},
      {"bad id", DeleteReq("d1", "../x"), "common.must_1_128_characters_letters"},
      {"missing", DeleteReq("d2", "se_00000000000000000000000000000077"),
       "session.no_session_device"},
      {"stale version", stale, "session.session_at_version"},
      {"the secretary's current session", DeleteReq("d3", secretary),
       "session.secretary_s_current_session_rotate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->archiving().Delete(c.req); })), c.key) << c.name;
  }
  // Only the length of a command id is checked: spaces pass it, the run's end included, and
  // 128 bytes are accepted.
  std::string spaced(128, ' ');
  // An id that the shutdown's check refuses is replaced by "delete-" and 32 hex digits, 39
  // characters in all; one it accepts is passed on unchanged.
  spaced[0] = 'x';
  svc_->archiving().Delete(DeleteReq(spaced, id));
  svc_->archiving().Delete(DeleteReq(std::string(128, 'x'), Created("c2")));
  // Both ordinary sessions are gone; the one left is the secretary's, which d3 could not delete.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 1);
  // The secretary's archived sessions go like any other.
  svc_->archiving().Archive([&] {
    api::SessionMoveRequest m;
    m.WriteMeta = std::make_shared<api::WriteMeta>();
    m.WriteMeta->CommandID = "a1";
    m.ID = secretary;
    return m;
  }());
  // The refusal needs both the purpose and the active state, so the archive before this lets d4
  // through where d3 was refused.
  svc_->archiving().Delete(DeleteReq("d4", secretary));
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 0);
}

TEST_F(ArchiveTest, DeleteOfARunThatDoesNotEndKeepsTheSession) {
  base::FakeTime& clock = clock_;  // outlives the service
  StartLauncher({"mute-on:hangme"}, 30 * base::kSecond);
  NewCrud(&clock);
  const std::string id = Created("c1");
  // Keeps a linger countdown off the fake clock, where it would be counted among the sleepers
  // awaited below.
  std::function<void()> kept = Keep(id);
  const std::string rt = StartReadyOf(id, "s1");
  Submit(rt, "slowly 30s hangme");
  // The turn must be busy before the delete begins, or there would be no turn to settle and the
  // first wait below would not come.
  Await(rt, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kBusy; });
  std::exception_ptr err;
  // Delete blocks on the fake clock, which this thread has to advance, so it runs on another. err
  // is read only after the join.
  std::thread deleting(
      [&] { err = base::Thrown([&] { svc_->archiving().Delete(DeleteReq("d1", id)); }); });
  // Advancing before the sleeper is there would be lost on it: its wait would start from the later
  // time and the join could hang.
  clock.AwaitSleepers(1);  // the settle of the busy turn
  clock.Advance(6 * base::kSecond);
  clock.AwaitSleepers(1);  // the wait for the run's end
  clock.Advance(11 * base::kSecond);
  deleting.join();
  // The run's end is given up before the write that deletes the row, so the session stays and the
  // delete can be tried again.
  EXPECT_EQ(KeyOf(err), "session.session_s_run_did_not");
  EXPECT_EQ(base::As<fail::Error>(err)->Code(), api::Code::UNAVAILABLE);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_session"), 1);
  // The stop mark remains on the runtime even though the delete was refused.
  EXPECT_TRUE(Runtime(rt).Stopped);
}

}  // namespace
}  // namespace quav::session::service
