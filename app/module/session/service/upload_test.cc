// The device data upload: its pieces' batches and acknowledgements, its passes over the
// sessions with their epochs and removals, and its loop's pace on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/internal/backoff/backoff.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/upload_testing.h"
#include "base/error_testing.h"

namespace quav::session::service {
namespace {

using model::Author;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UploadTest : public UploadFixture {
 protected:
  Piece NewPiece() { return Piece(svc_->reports().pieceNeeds(), ctx_, login_.login); }
  // A record of that many bytes in a batch (its session id, "s", counted in).
  static Item Sized(size_t bytes, int n) {
    return Item{.kind = "message",
                .session = "s",
                .json = std::string(bytes - 1, 'x'),
                .ended = nullptr,
                .mark = {"msgseq", "s", std::to_string(n)}};
  }
  base::Context ctx_;
};

TEST_F(UploadTest, ABatchEndsAtItsRecordsOrBeforeItsBytesOverflow) {
  NewUpload();
  server_.script = [](const port::DeviceBatch&) { return port::Uploaded{}; };
  const size_t half = Piece::kBytes / 2;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> batches;  // the records of each batch sent
  };
  std::vector<Case> cases = {
      {"the 201st record starts a second batch", std::vector<size_t>(201, 10), {200, 1}},
      {"exactly 524,288 bytes go as one", {half, half}, {2}},
      {"a record that would pass them waits for the next", {half, half + 1}, {1, 1}},
      {"a record larger on its own goes alone", {10, Piece::kBytes + 5, 10}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const size_t before = server_.Calls();
    {
      Piece piece = NewPiece();
      for (size_t i = 0; i < c.sizes.size(); ++i) piece.add(Sized(c.sizes[i], int(i) + 1));
      piece.flush();
    }
    std::vector<size_t> got;
    std::vector<port::DeviceBatch> all = server_.Batches();
    for (size_t i = before; i < all.size(); ++i) got.push_back(all[i].Messages.size());
    EXPECT_EQ(got, c.batches) << c.name;
  }
}

TEST_F(UploadTest, ABatchCarriesEachKindInItsOwnList) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  const std::string turn = AddTurn(s, "", model::TurnState::kEnded);
  AddMessage(s, "", Author::kPerson, "hello", turn);
  AddMessage(s, "", Author::kAgent, "echo: hello", turn);
  NewUpload();
  Pass();
  ASSERT_EQ(server_.Calls(), 1u);
  const port::DeviceBatch b = server_.Batches()[0];
  EXPECT_EQ(b.Sessions.size(), 1u);
  EXPECT_EQ(b.Messages.size(), 2u);
  EXPECT_EQ(b.Turns.size(), 1u);
  EXPECT_TRUE(b.Requests.empty());
  EXPECT_TRUE(b.Removed.empty());
  EXPECT_THAT(intake_.Landed(), ElementsAre(turn)) << "the ended turn landed";
  EXPECT_EQ(Marks(s).count("session"), 1u);
}

// The server's word wins: what it did not acknowledge goes again.
TEST_F(UploadTest, AnAckOfFortyAfterSixtySendsTheRestAgain) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(AddMessage(s, "", Author::kPerson, "m"));
  const int64_t forty = Seq(ids[39]);
  NewUpload();
  server_.script = [&](const port::DeviceBatch& b) {
    port::Uploaded u = server_.AckAll(b);
    for (port::SessionAck& a : u.Acks) a.Messages = std::min(a.Messages, forty);
    return u;
  };
  Pass();
  EXPECT_EQ(Marks(s)["msgseq"], std::to_string(forty));
  EXPECT_EQ(Marks(s).count("msgack"), 0u) << "nothing was refused: the mark is the server's";
  server_.script = nullptr;
  Pass();
  ASSERT_EQ(server_.Calls(), 2u);
  const port::DeviceBatch again = server_.Batches()[1];
  EXPECT_EQ(again.Messages.size(), 20u);
  EXPECT_TRUE(again.Sessions.empty()) << "the record is unchanged";
  EXPECT_EQ(Marks(s)["msgseq"], std::to_string(Seq(ids[59])));
}

// A refused message is left out and not sent again; the marks go past it, but what the server
// acknowledged is kept beside them, and only that counts as held there.
TEST_F(UploadTest, ARefusedRecordIsLeftOutAndTheServersPositionKept) {
  const std::string s = ID("se_", 1), other = ID("se_", 2);
  AddSession(s);
  AddSession(other);
  const std::string a = AddMessage(s, "", Author::kPerson, "fine");
  AddMessage(s, "", Author::kPerson, "poison");
  const std::string c = AddMessage(s, "", Author::kPerson, "fine too");
  AddMessage(other, "", Author::kPerson, "elsewhere");
  NewUpload();
  server_.refused = "poison";
  // The server holds a session's messages only up to the first gap.
  server_.script = [&](const port::DeviceBatch& b) {
    port::Uploaded u = server_.AckAll(b);
    for (port::SessionAck& ack : u.Acks) {
      if (ack.Session == s) ack.Messages = Seq(a);
    }
    return u;
  };
  Pass();
  // One whole batch, then one call a record: two sessions, four messages.
  EXPECT_EQ(server_.Calls(), 1u + 6u);
  EXPECT_EQ(Marks(s)["msgseq"], std::to_string(Seq(c))) << "past the refused one";
  EXPECT_EQ(Marks(s)["msgack"], std::to_string(Seq(a)));
  EXPECT_EQ(Marks(other).count("msgack"), 0u);
  std::map<std::string, dal::Acked> acked;
  st_->Read([&](store::Tx& tx) { acked = Reports::ackedPositions(tx, login_.login); });
  EXPECT_EQ(acked[s].Messages, Seq(a)) << "keep-local may drop only what the server holds";

  const size_t calls = server_.Calls();
  Pass();
  EXPECT_EQ(server_.Calls(), calls) << "nothing goes again";
}

TEST_F(UploadTest, ASessionRecordRefusedAloneIsMarkedAndGoesAgainOnlyOnceChanged) {
  const std::string s = ID("se_", 1);
  AddSession(s, "poison title");
  NewUpload();
  server_.script = [this](const port::DeviceBatch& b) {
    for (const std::string& rec : b.Sessions) {
      if (rec.find("poison") != std::string::npos) {
        throw port::ServerError("INVALID_ARGUMENT", "sessions", "a record is malformed");
      }
    }
    return server_.AckAll(b);
  };
  AddMessage(s, "", Author::kPerson, "hello");
  Pass();
  EXPECT_EQ(Marks(s).count("session"), 1u) << "its fingerprint is marked all the same";
  EXPECT_FALSE(Marks(s)["msgseq"].empty()) << "its message went";
  const size_t calls = server_.Calls();
  Pass();
  EXPECT_EQ(server_.Calls(), calls);
  st_->Commit([&](store::Tx& tx) {
    tx.Exec("UPDATE session_session SET title = 'fixed' WHERE id = ?", s);
  });
  Pass();
  ASSERT_EQ(server_.Calls(), calls + 1);
  EXPECT_EQ(server_.Batches().back().Sessions.size(), 1u);
}

TEST_F(UploadTest, AFailedBatchMarksNothingAndGoesAgainWhole) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  AddMessage(s, "", Author::kPerson, "hello");
  NewUpload();
  server_.failing = 1;
  EXPECT_THAT(base::TextOf(base::Thrown([&] { Pass(); })), HasSubstr("the server is away"));
  EXPECT_TRUE(Marks(s).empty());
  EXPECT_TRUE(intake_.Landed().empty());
  Pass();
  ASSERT_EQ(server_.Calls(), 2u);
  EXPECT_EQ(server_.Batches()[1].Messages.size(), 1u);
  EXPECT_EQ(Marks(s).count("msgseq"), 1u);
}

TEST_F(UploadTest, NothingChangedSendsNothingAndWritesNoMark) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  AddMessage(s, "", Author::kPerson, "hello");
  NewUpload();
  Pass();
  const size_t calls = server_.Calls();
  std::map<std::string, std::string> marks = Marks(s);
  std::shared_ptr<const base::Signal> wrote = st_->Wrote();
  Pass();
  EXPECT_EQ(server_.Calls(), calls);
  EXPECT_EQ(Marks(s), marks);
  EXPECT_FALSE(wrote->Notified()) << "the pass wrote nothing";
}

TEST_F(UploadTest, ANewEpochSendsEverythingAgainAndAPendingRemovalSurvivesIt) {
  const std::string kept = ID("se_", 1), gone = ID("se_", 2);
  AddSession(kept);
  AddMessage(kept, "", Author::kPerson, "hello");
  NewUpload();
  Pass();
  EXPECT_EQ(server_.Calls(), 1u);
  // Deleted while signed out: the store leaves its removal pending.
  st_->Commit([&](store::Tx& tx) { dal::SetUploadMark(tx, "session", gone, ""); });
  login_.login.Epoch = "2";
  Pass();
  std::vector<port::DeviceBatch> all = server_.Batches();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Sessions.size(), 1u) << "the record again";
  EXPECT_EQ(all[1].Messages.size(), 1u) << "and its conversation";
  ASSERT_EQ(all[2].Removed.size(), 1u);
  EXPECT_EQ(all[2].Removed[0].Kind, "session");
  EXPECT_EQ(all[2].Removed[0].ID, gone);
  EXPECT_TRUE(Marks(gone).empty());
  Pass();
  EXPECT_EQ(server_.Calls(), 3u);
}

TEST_F(UploadTest, ConversationsTurnedOffAreRemovedOnce) {
  const std::string s = ID("se_", 1), quiet = ID("se_", 2);
  AddSession(s);
  AddSession(quiet);
  AddMessage(s, "", Author::kPerson, "hello");
  NewUpload();
  Pass();
  svc_->Stop();
  svc_.reset();
  NewUpload([](Options& o) { o.UploadMessages = false; });
  Pass();
  std::vector<port::DeviceBatch> all = server_.Batches();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[1].Removed.size(), 1u) << "none for a session with no conversation sent";
  EXPECT_EQ(all[1].Removed[0].Kind, "messages");
  EXPECT_EQ(all[1].Removed[0].ID, s);
  EXPECT_EQ(Marks(s).count("msgseq"), 0u);
  EXPECT_EQ(Marks(s).count("session"), 1u);
  Pass();
  EXPECT_EQ(server_.Calls(), 2u);
}

// Failures in a row wait 1 s, 2 s, 4 s ... up to upload_every, each scaled by the process's
// factor; the first good pass clears them, and each failure is logged once.
TEST_F(UploadTest, FailuresBackOffDoublingUpToUploadEvery) {
  workboard::Board board;
  const std::string s = ID("se_", 1);
  AddSession(s);
  server_.failing = 1000;
  const base::Duration every = 8 * base::kSecond;
  NewUpload([&](Options& o) {
    o.Upload = true;
    o.Board = &board;
    UploadEvery(o, every);
  });
  const double factor = backoff::ProcessFactor();
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(Attempts(size_t(n)));
    const base::Duration pause =
        backoff::Scale(std::min(base::kSecond * (1 << (n - 1)), every), factor);
    clock_.AwaitDeadline(clock_.Steady() + pause);
    EXPECT_EQ(board.Upload().Err, "the server is away");
    clock_.Advance(pause);
  }
  ASSERT_TRUE(Attempts(6));
  {
    std::lock_guard lock(server_.mu);
    server_.failing = 0;
  }
  const base::Duration pause = backoff::Scale(every, factor);
  clock_.AwaitDeadline(clock_.Steady() + pause);
  clock_.Advance(pause);
  ASSERT_TRUE(Attempts(7));
  // Landed: the loop waits its interval again, the board cleared.
  clock_.AwaitDeadline(clock_.Steady() + every);
  EXPECT_EQ(board.Upload().Err, "");
  EXPECT_EQ(board.Upload().At, clock_.Now());
  svc_->Stop();
  const std::string log = Log();
  size_t failing = 0;
  for (size_t at = log.find("upload failing"); at != std::string::npos;
       at = log.find("upload failing", at + 1)) {
    ++failing;
  }
  EXPECT_EQ(failing, 1u) << log;
  EXPECT_THAT(log, HasSubstr("upload landed again"));
}

// A burst of writes makes one pass after a settle pause; a wake asks for one at once.
TEST_F(UploadTest, WritesSettleBeforeAPassAndAWakeAsksForOneAtOnce) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  const base::Duration every = 8 * base::kSecond;
  NewUpload([&](Options& o) {
    o.Upload = true;
    UploadEvery(o, every);
  });
  // Each attempt ends with one call of the intake; the first also lands the record.
  ASSERT_TRUE(Attempts(2));
  clock_.AwaitDeadline(clock_.Steady() + every);
  // Two writes of a command: one pass, once the burst settled.
  for (const char* title : {"one", "two"}) {
    st_->Write("test", title, "", [&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET title = ? WHERE id = ?", std::string(title), s);
      return std::string();
    });
  }
  clock_.AwaitDeadline(clock_.Steady() + 300 * base::kMillisecond);
  EXPECT_EQ(intake_.Calls(), 2u) << "no pass before the pause";
  clock_.Advance(300 * base::kMillisecond);
  ASSERT_TRUE(Attempts(4));
  EXPECT_EQ(server_.Calls(), 2u);
  EXPECT_EQ(server_.Batches()[1].Sessions.size(), 1u) << "the record as the burst left it";

  clock_.AwaitDeadline(clock_.Steady() + every);
  svc_->reports().wakeUpload();
  ASSERT_TRUE(Attempts(5));
  clock_.AwaitDeadline(clock_.Steady() + every);
  EXPECT_EQ(intake_.Calls(), 5u);
  svc_->Stop();
  EXPECT_EQ(server_.Calls(), 2u) << "nothing new to send";
}

// Signed out, the loop waits for a sign-in, a command's write and a wake meanwhile making no
// pass of their own; the sign-in's pass uploads what came meanwhile.
TEST_F(UploadTest, SignedOutTheLoopWaitsForASignIn) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  login_.SetSignedIn(false);
  const base::Duration every = 8 * base::kSecond;
  NewUpload([&](Options& o) {
    o.Upload = true;
    UploadEvery(o, every);
  });
  ASSERT_TRUE(Attempts(1));
  clock_.AwaitDeadline(clock_.Steady() + every);
  st_->Write("test", "one", "", [&](store::Tx& tx) {
    tx.Exec("UPDATE session_session SET title = 'one' WHERE id = ?", s);
    return std::string();
  });
  svc_->reports().wakeUpload();
  login_.SetSignedIn(true);
  ASSERT_TRUE(Calls(1));
  EXPECT_EQ(server_.Batches()[0].Sessions.size(), 1u);
  ASSERT_TRUE(Attempts(3));
  clock_.AwaitDeadline(clock_.Steady() + every);
  EXPECT_EQ(intake_.Calls(), 3u) << "one pass signed out, then the two of a first upload";
  svc_->Stop();
  EXPECT_EQ(server_.Calls(), 1u);
}

}  // namespace
}  // namespace quav::session::service
