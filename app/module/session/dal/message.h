// Access to the messages of a session's conversation (session_message): the person's, the
// agent's and the host's own notes. Every operation runs inside the caller's transaction; writes
// only inside the store's write transaction. Inserts and updates store the Seq of the record
// they are given, taken by the caller from NextSeq just before. The five JSON fields travel as
// the text stored; the record's own accessors decode them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The run's message with that ext id.
std::optional<model::Message> MessageByExt(store::Tx& tx, std::string_view runtime_id,
                                           std::string_view ext_id);
std::optional<model::Message> MessageByID(store::Tx& tx, std::string_view id);
// As MessageByExt with the Text left empty: a streamed update reads the row without its text,
// which may be long, where it has the text so far at hand.
std::optional<model::Message> MessageByExtWithoutText(store::Tx& tx, std::string_view runtime_id,
                                                      std::string_view ext_id);
// The stored text of the message with that id; '' when there is none.
std::string MessageText(store::Tx& tx, std::string_view id);

// Inserts every column; empty texts of the nullable columns are stored as NULL.
void InsertMessage(store::Tx& tx, const model::Message& m);
// Rewrites, by id, what a message may change after its insert: turn, text, revision, final,
// update time, position, host ref, host args, actions and memory.
void UpdateMessage(store::Tx& tx, const model::Message& m);
// As UpdateMessage, with the stored text left as it is: a row whose size does not change is
// rewritten only where its bytes do, so a long text is not written again.
void UpdateMessageKeepingText(store::Tx& tx, const model::Message& m);
// What a message's update by its harness changes of its row: revision, final, update time and
// position, with its text when `text` and its turn when `turn`. Rewriting only these leaves the
// turn's index untouched while the turn stays, and a long text kept is not written again.
void UpdateMessageGoingOn(store::Tx& tx, const model::Message& m, bool text, bool turn);
// The rows the writer's connection has inserted, updated or deleted since it opened: while it
// stays the same, no row of the store was written.
int64_t RowsWritten(store::Tx& tx);
// Only the text of the message with that id; its revision and position stay.
void SetMessageText(store::Tx& tx, std::string_view id, std::string_view text);

// The newest limit messages of the session with a position below before (0 or less for no
// bound), oldest first: a page backwards through the history.
std::vector<model::Message> LatestMessages(store::Tx& tx, std::string_view session_id,
                                           int64_t before, int limit);
// At most limit messages of the session changed after the position, in position order.
std::vector<model::Message> Messages(store::Tx& tx, std::string_view session_id, int64_t after,
                                     int limit);
// Whether a "message-not-sent" host note of the session already names that message.
bool NotSent(store::Tx& tx, std::string_view session_id, std::string_view message_id);
// The person message the command typed (its ext id is "person-" and the command id).
std::optional<model::Message> TaskMessageByCommand(store::Tx& tx, std::string_view session_id,
                                                   std::string_view command_id);

}  // namespace quav::session::dal
