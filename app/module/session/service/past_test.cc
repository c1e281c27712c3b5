// The past turns the memory module learns from: which landed, their sizes and their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/upload_testing.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"

namespace quav::session::service {
namespace {

using model::Author;
using model::EndReason;
using model::TurnState;

class PastTest : public UploadFixture {
 protected:
  // The labels in list order, so a whole ordering can be compared at once. Each entry must have
  // its Turn set, as it is dereferenced unchecked.
  std::vector<std::string> Labels(const std::vector<workboard::PastTurn>& turns) {
    std::vector<std::string> out;
    for (const workboard::PastTurn& t : turns) out.push_back(t.Turn->Turn);
    return out;
  }
};

// Walks one session through four upload states: nothing uploaded, a mark at the first turn, a
// changed epoch, and a mark that ran ahead of the acknowledgement. With the flag false, PastTurns
// returns an empty list only while nothing landed; after that it lists the turns that did not land
// as well.
TEST_F(PastTest, OnlyTurnsAtOrBelowTheLandedMarkAreLandedAndOnlyUnderTheCurrentEpoch) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  const base::Time at = clock_.Now();
  const std::string first = AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at, "t1");
  const std::string second =
      AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at + base::kSecond, "t2");
  NewUpload();
  Reports& r = svc_->reports();
  EXPECT_TRUE(r.PastTurns(s, false).empty()) << "nothing of it landed yet";
  std::vector<workboard::PastTurn> all = r.PastTurns(s, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].Landed);
  EXPECT_FALSE(all[1].Landed);

  int64_t first_seq = 0;
  st_->Commit([&](store::Tx& tx) {
    first_seq = dal::TurnsAfter(tx, s, 0, 10)[0].Seq;
    dal::StartUploadEpoch(tx, login_.login.Epoch);
    // The mark is the first turn's own Seq. A turn lands when the mark is at or above its Seq, so
    // the first one just qualifies and the second, written later, does not.
    dal::SetUploadMark(tx, "turnseq", s, std::to_string(first_seq));
  });
  std::vector<workboard::PastTurn> some = r.PastTurns(s, false);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].Turn->ID, first);
  EXPECT_TRUE(some[0].Landed);
  EXPECT_EQ(some[1].Turn->ID, second);
  EXPECT_FALSE(some[1].Landed);

  // A sign-in that changed the epoch: none landed until the upload says so again.
  login_.login.Epoch = "2";
  EXPECT_TRUE(r.PastTurns(s, false).empty());

  // Marks moved past a refused turn: only what the server itself acknowledged landed.
  login_.login.Epoch = "1";
  st_->Commit([&](store::Tx& tx) {
    // This mark alone would cover both turns, but the acknowledgement stays at the first, and the
    // expectations below show that the lower bound decides.
    dal::SetUploadMark(tx, "turnseq", s, std::to_string(first_seq + 100));
    dal::SetUploadMark(tx, "turnack", s, std::to_string(first_seq));
  });
  some = r.PastTurns(s, false);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_TRUE(some[0].Landed);
  EXPECT_FALSE(some[1].Landed);
}

TEST_F(PastTest, TurnsComeInConversationOrderWithTheBytesSaidInThem) {
  const std::string s = ID("se_", 1);
  AddSession(s);
  const base::Time at = clock_.Now();
  // Written out of order; t9 and t10 opened at the same instant.
  const std::string t10 = AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at, "t10");
  const std::string t9 = AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at, "t9");
  const std::string t1 =
      AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at - base::kMinute, "t1");
  const std::string host =
      AddEndedTurn(s, TurnState::kEnded, EndReason::kCompleted, at + base::kMinute, "t11");
  AddMessage(s, "", Author::kPerson, "hello", t9);
  AddMessage(s, "", Author::kAgent, "echo: hello", t9);
  AddMessage(s, "", Author::kPerson, "héllo", t10);
  AddMessage(s, "", Author::kHost, "a note of the host's", host);
  AddMessage(s, "", Author::kAgent, "outside any turn");
  NewUpload();
  std::vector<workboard::PastTurn> turns = svc_->reports().PastTurns(s, true);
  EXPECT_EQ(Labels(turns), (std::vector<std::string>{"t1", "t9", "t10", "t11"}));
  std::map<std::string, int64_t> size;
  for (const workboard::PastTurn& t : turns) size[t.Turn->ID] = t.Size;
  // "hello" is 5 bytes and "echo: hello" 11; what the person and the agent said in one turn is
  // added up.
  EXPECT_EQ(size[t9], 5 + 11);
  // The "é" takes two bytes in UTF-8, so five characters make 6.
  EXPECT_EQ(size[t10], 6) << "bytes, not characters";
  EXPECT_EQ(size[t1], 0);
  EXPECT_EQ(size[host], 0) << "the host's messages are not counted";
}

TEST_F(PastTest, OrderingFallsBackOnTheLabelNumberThenItsText) {
  auto turn = [](std::string opened, std::string label) {
    auto t = std::make_shared<api::Turn>();
    t->OpenedAt = std::move(opened);
    t->Turn = std::move(label);
    return workboard::PastTurn{.Turn = t, .Size = 0, .Landed = false};
  };
  // An unreadable time counts as the earliest, which puts t7 first, and t3 opened a quarter of a
  // second before the rest. Of the three that tie, "ta" and "tb" have no number and count as 0, so
  // they precede t2 and are sorted between themselves by text.
  std::vector<workboard::PastTurn> turns = {
      turn("2026-01-01T00:00:01.5Z", "t2"),  turn("2026-01-01T00:00:01.5Z", "tb"),
      turn("2026-01-01T00:00:01.5Z", "ta"),  turn("not a time", "t7"),
      turn("2026-01-01T00:00:01.25Z", "t3"),
  };
  Reports::conversationOrder(turns);
  EXPECT_EQ(Labels(turns), (std::vector<std::string>{"t7", "t3", "ta", "tb", "t2"}));
}

TEST_F(PastTest, TheBoardsSourceTellsTheSecretarysOwnAndIsRefusedOnceTheServiceStops) {
  workboard::Board board;
  const std::string mine = ID("se_", 1), own = ID("se_", 2);
  AddSession(mine);
  AddSession(own);
  st_->Commit([&](store::Tx& tx) {
    // The purpose is written straight into the row, since Assisted loads it from the store on each
    // call and compares it with the secretary's.
    tx.Exec("UPDATE session_session SET purpose = 'secretary' WHERE id = ?", own);
  });
  NewUpload([&](Options& o) { o.Board = &board; });
  std::shared_ptr<workboard::Past> past = board.Past();
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->Assisted(mine));
  EXPECT_TRUE(past->Assisted(own));
  // No session was added under this id. The failed load must arrive as the API's NOT_FOUND error,
  // not as a raw store error.
  const std::exception_ptr thrown = base::Thrown([&] { past->Assisted(ID("se_", 9)); });
  const auto* missing = base::As<fail::Error>(thrown);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Code(), api::Code::NOT_FOUND);
  svc_->Stop();
  // The test still holds the source it took from the board, so the object outlives the stop; calls
  // on it must then throw instead of reaching the stopped service.
  EXPECT_NE(base::Thrown([&] { past->PastTurns(mine, true); }), nullptr);
}

}  // namespace
}  // namespace quav::session::service
