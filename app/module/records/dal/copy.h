// The copy as a whole, each statement inside the caller's transaction: each feed's applied cursor,
// its sync time and the resume token of its full read (records_feed, records_feed_resume); the
// account the copy is of (records_copy_owner); whether it holds another server's rows; how many
// records a source holds; and the drops of a source's copy, of every other server's, or of the
// whole copy with the people and usage kept beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quav::store {
class Tx;
}  // namespace quav::store

namespace quav::records::dal {

// The feed's applied cursor; 0 when none.
int64_t Cursor(store::Tx& tx, std::string_view server, std::string_view source);
// Sets the feed's applied cursor and its sync time (epoch milliseconds).
void SetCursor(store::Tx& tx, std::string_view server, std::string_view source, int64_t seq,
               int64_t now_ms);
// The feed's cursor and sync time (epoch milliseconds); none when it never synced.
struct Synced {
  int64_t seq = 0;
  int64_t synced_at = 0;
};
std::optional<Synced> FeedOf(store::Tx& tx, std::string_view server, std::string_view source);
// The feed's sync time alone; none when it never synced.
std::optional<int64_t> SyncedAt(store::Tx& tx, std::string_view server, std::string_view source);
// The resume token of the feed's full read (empty when none), set, or dropped.
std::string Resume(store::Tx& tx, std::string_view server, std::string_view source);
void SetResume(store::Tx& tx, std::string_view server, std::string_view source,
               std::string_view resume);
void DropResume(store::Tx& tx, std::string_view server, std::string_view source);
// The records the copy holds of a server's source.
int64_t CountOf(store::Tx& tx, std::string_view server, std::string_view source);

// The account the copy is of; none before the first.
struct Owner {
  std::string server;
  std::string account_id;
};
std::optional<Owner> CopyOwner(store::Tx& tx);
void SetCopyOwner(store::Tx& tx, std::string_view server, std::string_view account_id);
// Whether the copy is of that account.
bool CopyOf(store::Tx& tx, std::string_view server, std::string_view account_id);

// Whether the copy holds a feed or a record of a server other than this one (of any, for the
// empty server).
bool HoldsOther(store::Tx& tx, std::string_view server);

// Drops a source's copy (its records, search rows, swept marks, cursor and resume token, and for
// the chat source the inbox's unread count); the empty server drops the whole copy, the people
// and usage with it.
void DropCopy(store::Tx& tx, std::string_view server, std::string_view source);
// Drops every server's copy but this one's, the people and usage with it.
void DropOtherServers(store::Tx& tx, std::string_view server);

}  // namespace quav::records::dal
