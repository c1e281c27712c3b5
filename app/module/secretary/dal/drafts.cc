/*
 * Holds at most one reply draft for each chat and topic, replacing the old one on a new write and
 * trimming the table in the same call. The time of a draft doubles as its version: DropDraft and
 * SettleDraft name it, so work begun on an older draft does not touch its replacement. That holds
 * only if a replacement carries a different time.
 */
#include "app/module/secretary/dal/drafts.h"

#include "app/internal/store/store.h"
#include "base/utf8.h"

namespace quav::secretary::dal {
namespace {

// Scan fills DraftRow by position, so this column order and the order of the struct's fields must
// agree.
constexpr char kColumns[] =
    "SELECT chat, topic, body, coalesce(note, ''), reply_wanted, after_seq, request_from, at FROM "
    "secretary_draft";

DraftRow Scan(const store::Row& r) {
  return DraftRow{r.Text(0),       r.Int64(1), r.Text(2),  r.Text(3),
                  r.Int64(4) != 0, r.Int64(5), r.Int64(6), r.Int64(7)};
}

}  // namespace

void PutDraft(store::Tx& tx, const DraftRow& d) {
  // A note of spaces only becomes empty here and is read back as an empty string.
  const std::string_view note = base::TrimUnicodeSpace(d.Note);
  // A new draft replaces every value of the place, the note included: writing one without a note
  // clears the old note.
  tx.Exec(
      "INSERT INTO secretary_draft (chat, topic, body, note, reply_wanted, after_seq, "
      "request_from, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(chat, topic) DO UPDATE SET "
      "body = excluded.body, note = excluded.note, reply_wanted = excluded.reply_wanted, "
      "after_seq = excluded.after_seq, request_from = excluded.request_from, at = excluded.at",
      d.Chat, d.Topic, d.Body, note.empty() ? store::Arg(nullptr) : store::Arg(std::string(note)),
      d.ReplyWanted ? 1 : 0, d.After, d.Request, d.At);
  // Must follow the insert to count the new row. With 201 drafts the one with the oldest time
  // goes, which can be the draft just written if its time is the oldest.
  tx.Exec(
      "DELETE FROM secretary_draft WHERE (chat, topic) NOT IN (SELECT chat, topic FROM "
      "secretary_draft ORDER BY at DESC, chat, topic LIMIT ?)",
      static_cast<int64_t>(kMaxDrafts));
}

std::vector<DraftRow> Drafts(store::Tx& tx) {
  std::vector<DraftRow> out;
  tx.Query(std::string(kColumns) + " ORDER BY at, chat, topic", {},
           [&](const store::Row& r) { out.push_back(Scan(r)); });
  return out;
}

std::vector<std::pair<std::string, int64_t>> DraftPlaces(store::Tx& tx) {
  std::vector<std::pair<std::string, int64_t>> out;
  tx.Query("SELECT chat, topic FROM secretary_draft ORDER BY at, chat, topic", {},
           [&](const store::Row& r) { out.emplace_back(r.Text(0), r.Int64(1)); });
  return out;
}

bool AnyDraft(store::Tx& tx) {
  bool any = false;
  tx.Query("SELECT 1 FROM secretary_draft LIMIT 1", {}, [&](const store::Row&) { any = true; });
  return any;
}

std::optional<DraftRow> DraftAt(store::Tx& tx, std::string_view chat, int64_t topic) {
  std::optional<DraftRow> out;
  tx.Query(std::string(kColumns) + " WHERE chat = ? AND topic = ?", {chat, topic},
           [&](const store::Row& r) { out = Scan(r); });
  return out;
}

void DeleteDraft(store::Tx& tx, std::string_view chat, int64_t topic) {
  tx.Exec("DELETE FROM secretary_draft WHERE chat = ? AND topic = ?", chat, topic);
}

void DropDraft(store::Tx& tx, std::string_view chat, int64_t topic, int64_t at) {
  tx.Exec("DELETE FROM secretary_draft WHERE chat = ? AND topic = ? AND at = ?", chat, topic, at);
}

void SettleDraft(store::Tx& tx, const DraftRow& d) {
  // Matches only the same draft while its baseline is still -1. A second settling therefore
  // changes nothing, and a draft written meanwhile with another time keeps its own baseline.
  tx.Exec(
      "UPDATE secretary_draft SET after_seq = ?, request_from = ? WHERE chat = ? AND topic = ? "
      "AND at = ? AND after_seq = ?",
      d.After, d.Request, d.Chat, d.Topic, d.At, int64_t{-1});
}

}  // namespace quav::secretary::dal
