// The copy's records one at a time (records_record and beside it records_search, records_swept
// and records_inbox_unread), each statement inside the caller's transaction: reads within the
// store's Read, writes within a Commit. A record's row by its key, written with the facts its
// body gives or dropped with the kinds that go with it; its search row; the inbox's unread count
// kept beside the rows; the stamps of the rows a read showed and the marks of the lists the cache
// sweep thinned. No state, no locks: a failing statement's error is thrown as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}  // namespace quav::store

namespace quav::records::dal {

// A stored body as a query gives it, borrowed for the call.
using BodyFunc = std::function<void(std::string_view body)>;

// Where a record is: the server the copy is of, its feed (source), its kind and key.
struct Key {
  std::string_view server, source, kind, key;
};

// The record's body; none when the copy does not hold it.
std::optional<std::string> Body(store::Tx& tx, const Key& k);
// The body of a record of the chat source (kind chat, a chat by its id; or of the kind given),
// of the chat feed's inbox item, or of the session feed's session at its key.
std::optional<std::string> ChatBody(store::Tx& tx, std::string_view server, std::string_view chat);
std::optional<std::string> ChatSourceBody(store::Tx& tx, std::string_view server,
                                          std::string_view kind, std::string_view key);
std::optional<std::string> InboxBody(store::Tx& tx, std::string_view server, std::string_view key);
std::optional<std::string> SessionBody(store::Tx& tx, std::string_view server,
                                       std::string_view key);

// The parent a held record was written with; empty when there is none or no such record.
std::string Parent(store::Tx& tx, const Key& k);

// A held record's parent and state.
struct Placed {
  std::string parent;
  int64_t state = 0;
};
std::optional<Placed> PlaceOf(store::Tx& tx, const Key& k);

// What a held record was written with: the digest of its searchable text, its parent and state.
struct Was {
  std::string text_sha;
  Placed place;
};
std::optional<Was> WasOf(store::Tx& tx, const Key& k);

// The columns a record is written with beside its key.
struct Fields {
  std::string_view parent;
  int64_t sort = 0;
  std::string_view body;
  int64_t seq = 0;
  int64_t state = 0;
  std::string_view tags;
  int64_t due = 0;
  std::string_view owner_device;
  std::string_view text_sha;
  int64_t touched_at = 0;
  int64_t form = 0;
};
// Writes the record over the one held at its key; its rowid.
int64_t Put(store::Tx& tx, const Key& k, const Fields& f);

// The search row of the record at rowid: dropped, or written with its title and text.
void DropSearch(store::Tx& tx, int64_t rowid);
void PutSearch(store::Tx& tx, int64_t rowid, std::string_view title, std::string_view text);

// Drops the record and its search row; with kinds that go with it (cascade), also the records of
// those kinds whose parent is its key, their search rows and their lists' swept marks.
void Drop(store::Tx& tx, const Key& k, const std::vector<std::string>& cascade);

// Moves the server's unread count of the inbox by delta.
void CountUnread(store::Tx& tx, std::string_view server, int64_t delta);
// The server's unread count as kept, and the inbox items in the snoozed state (its number) whose
// time has come by now_ms.
int64_t Unread(store::Tx& tx, std::string_view server, int64_t snoozed, int64_t now_ms);

// A held record as a read shows it: its body, rowid and when it was last touched.
struct Shown {
  std::string body;
  int64_t rowid = 0;
  int64_t touched_at = 0;
};
std::optional<Shown> ShownOf(store::Tx& tx, const Key& k);
// Stamps the row touched at now when it was last touched before `before`.
void Touch(store::Tx& tx, int64_t rowid, int64_t now, int64_t before);
// Whether the cache sweep thinned the server's list of a source's kind under that parent.
bool Swept(store::Tx& tx, std::string_view server, std::string_view source, std::string_view kind,
           std::string_view parent);

}  // namespace quav::records::dal
