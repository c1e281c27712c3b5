/*
 * Checks EachUploadRow on five sessions and one mark without a session, set up so that each reason
 * for being sent, and each reason for being gone, occurs at least once. One transaction writes the
 * rows and a separate read collects the callback's rows by id, along with the returned ids.
 */
#include "app/module/session/dal/upload.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using store::Tx;

class UploadTest : public testing::SessionStoreTest {};

// One read gives each uploaded session with its marks and stream heads, and the marked sessions
// the upload no longer lists.
TEST_F(UploadTest, RowsCarryMarksAndHeads) {
  Write([&](Tx& tx) {
    for (const char* id : {"se_p", "se_s", "se_a", "se_o", "se_d"}) AddSession(tx, id);
    tx.Exec("UPDATE session_session SET purpose = 'secretary' WHERE id = 'se_s'");
    tx.Exec("UPDATE session_session SET automation = 'au_1' WHERE id = 'se_a'");
    tx.Exec("UPDATE session_session SET purpose = 'other' WHERE id = 'se_o'");
    // A state outside the two the query lists, so the mark given to se_d below has to come back as
    // gone.
    tx.Exec("UPDATE session_session SET state = 4 WHERE id = 'se_d'");
    AddRuntime(tx, "rt", "se_p", 1, model::RuntimeState::kExited);
    tx.Exec(
        "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, seq) "
        "VALUES ('tu_1', 'se_a', 'rt', 'x', 2, 0, 4)");
    // Two messages at positions 2 and 5 tell the head (5) apart from a count (2).
    for (int64_t seq : {2, 5}) {
      tx.Exec(
          "INSERT INTO session_message (id, session_id, runtime_id, ext_id, turn_id, author, "
          "text, revision, final, created_at, updated_at, seq) VALUES (?, 'se_p', 'rt', ?, 'tu_1', "
          "1, "
          "'hi', 1, 1, 0, 0, ?)",
          "ms_" + std::to_string(seq), "e" + std::to_string(seq), seq);
    }
    AddRequest(tx, "rq_1", "se_s", "rt", model::RequestState::kOpen, 7);
    // se_x has a mark but no session row, while se_s and se_a are sent without having a "session"
    // mark.
    for (const char* id : {"se_p", "se_o", "se_d", "se_x"}) SetUploadMark(tx, "session", id, "h");
    SetUploadMark(tx, "msgseq", "se_p", "3");
    SetUploadMark(tx, "turnseq", "se_a", "4");
  });
  std::map<std::string, UploadRow> rows;
  std::vector<std::string> gone;
  Read([&](Tx& tx) {
    // The row is copied, because the reference may lead to storage reused for the next session.
    gone = EachUploadRow(tx, "secretary", [&](const UploadRow& r) { rows[r.Session.ID] = r; });
  });
  // se_p has an empty purpose, se_s the purpose passed in, and se_a an automation.
  ASSERT_EQ(rows.size(), 3u);
  const UploadRow& p = rows.at("se_p");
  EXPECT_EQ(p.Fingerprint, "h");
  EXPECT_EQ(p.Messages, "3");
  EXPECT_EQ(p.Requests, std::nullopt);
  EXPECT_EQ(p.MessagesHead, 5);
  EXPECT_EQ(p.TurnsHead, 0);
  const UploadRow& s = rows.at("se_s");
  EXPECT_EQ(s.Fingerprint, std::nullopt);
  EXPECT_EQ(s.RequestsHead, 7);
  EXPECT_EQ(s.MessagesHead, 0);
  const UploadRow& a = rows.at("se_a");
  EXPECT_EQ(a.Turns, "4");
  EXPECT_EQ(a.TurnsHead, 4);
  EXPECT_EQ(gone, (std::vector<std::string>{"se_d", "se_o", "se_x"}));
}

}  // namespace
}  // namespace quav::session::dal
