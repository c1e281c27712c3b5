// What the import of a person's past harness conversations needs of the session tables: finding
// what was imported before, and writing an imported session with its history. Runs inside the
// caller's transaction; writes only inside the store's write transaction, which the caller does
// not commit after a failure, so nothing is left half-inserted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The session imported under the key (the adapter's name, ':' and the conversation id).
std::optional<model::Session> SessionByImportKey(store::Tx& tx, std::string_view import_key);
// Whether a session that is live, or an imported one continued into a second run, has had the
// harness conversation: such a conversation is not the import's to take.
bool ConversationHosted(store::Tx& tx, std::string_view conversation);

struct ImportedTurnIDs {
  std::set<std::string> NativeIDs;  // the harness's ids of the turns stored
  int64_t Highest = 0;              // the highest n of the ext ids "t<n>" (or "<n>"); 0 for none
};
// What the run already holds, so an import skips what it stored and numbers on.
ImportedTurnIDs ImportedTurns(store::Tx& tx, std::string_view runtime_id);
// The session's history position; 0 when the session does not exist.
int64_t HistSeq(store::Tx& tx, std::string_view session_id);

// Makes an imported session: the session, its run, its conversation, then its history.
void InsertImported(store::Tx& tx, const model::Session& session, const model::Runtime& runtime,
                    std::string_view conversation, const std::vector<model::Turn>& turns,
                    const std::vector<model::Message>& messages);
// Adds turns and messages that ended elsewhere, keeping their positions, and raises the session's
// history position to cover them. Imported history is never unread: the seen mark follows.
void AppendImported(store::Tx& tx, std::string_view session_id,
                    const std::vector<model::Turn>& turns,
                    const std::vector<model::Message>& messages);

}  // namespace quav::session::dal
