/*
 * Looks up what an earlier import left in the session tables and writes imported sessions with
 * their history. The lookups give an empty, false or zero result when no row matches.
 * InsertImported lays down the session, its run and its conversation, then hands over to
 * AppendImported, which can also be used alone on a stored session and ends by raising the history
 * and seen positions.
 */
#include "app/module/session/dal/import.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/session_query.h"
#include "app/module/session/dal/turn.h"
#include "base/number.h"

namespace quav::session::dal {

std::optional<model::Session> SessionByImportKey(store::Tx& tx, std::string_view import_key) {
  std::optional<model::Session> found;
  tx.Query(
      fmt::format("SELECT {} FROM session_session WHERE import_key = ?", internal::kSessionColumns),
      {import_key}, [&](const store::Row& row) { found = internal::ScanSession(row); });
  return found;
}

// An imported session still in its first generation does not count, so its conversation stays open
// to the import.
bool ConversationHosted(store::Tx& tx, std::string_view conversation) {
  bool hosted = false;
  tx.Query(
      "SELECT 1 FROM session_conversation c JOIN session_session s ON s.id = c.session_id "
      "WHERE c.conversation = ? AND (s.origin = 'live' OR s.generation > 1) LIMIT 1",
      {conversation}, [&](const store::Row&) { hosted = true; });
  return hosted;
}

ImportedTurnIDs ImportedTurns(store::Tx& tx, std::string_view runtime_id) {
  ImportedTurnIDs out;
  tx.Query("SELECT ext_id, native_id FROM session_turn WHERE runtime_id = ?", {runtime_id},
           [&](const store::Row& row) {
             // ext is a view into this string, so the string must stay alive while ext is used.
             const std::string ext_id = row.Text(0);
             std::string_view ext = ext_id;
             if (ext.starts_with('t')) ext.remove_prefix(1);
             // Takes off one 't' at most: "t7" gives 7 and "12" gives 12, while "tt40" leaves
             // "t40", which is no number and is passed over.
             if (auto n = base::ParseDecimal<int64_t>(ext)) out.Highest = std::max(out.Highest, *n);
             if (!row.IsNull(1)) out.NativeIDs.insert(row.Text(1));
           });
  return out;
}

int64_t HistSeq(store::Tx& tx, std::string_view session_id) {
  int64_t seq = 0;
  tx.Query("SELECT hist_seq FROM session_session WHERE id = ?", {session_id},
           [&](const store::Row& row) { seq = row.Int64(0); });
  return seq;
}

// AppendImported must come after InsertSession: its closing UPDATE would otherwise match no row
// and leave the positions unraised.
void InsertImported(store::Tx& tx, const model::Session& session, const model::Runtime& runtime,
                    std::string_view conversation, const std::vector<model::Turn>& turns,
                    const std::vector<model::Message>& messages) {
  InsertSession(tx, session);
  InsertRuntime(tx, runtime);
  SetHarnessConversation(tx, session.ID, conversation);
  AppendImported(tx, session.ID, turns, messages);
}

// session_id picks the row whose positions rise, while turns and messages carry their own session
// ids, so the caller must pass history of that same session. With seqs 5, 9 and 7, a stored 3
// rises to 9 and a stored 11 stays. Empty lists still run the UPDATE, which brings seen_seq up to
// hist_seq.
void AppendImported(store::Tx& tx, std::string_view session_id,
                    const std::vector<model::Turn>& turns,
                    const std::vector<model::Message>& messages) {
  int64_t highest = 0;
  for (const model::Turn& t : turns) {
    InsertTurn(tx, t);
    highest = std::max(highest, t.Seq);
  }
  for (const model::Message& m : messages) {
    InsertMessage(tx, m);
    highest = std::max(highest, m.Seq);
  }
  // Both columns take the old hist_seq: an UPDATE reads every column as it was.
  tx.Exec(
      "UPDATE session_session SET hist_seq = MAX(hist_seq, ?), seen_seq = MAX(hist_seq, ?) "
      "WHERE id = ?",
      highest, highest, session_id);
}

}  // namespace quav::session::dal
