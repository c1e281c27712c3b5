/*
 * Streams what the secretary holds to callbacks, row by row, and writes such rows back when they
 * are taken over. The callbacks run inside the query and get views into the current row, so a
 * callback that needs a text later must copy it. KeepHanded and KeepPassed insert without
 * replacing, so a row already there wins and taking over the same snapshot twice adds nothing the
 * second time.
 */
#include "app/module/secretary/dal/holds.h"

#include <string>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/handed.h"
#include "app/module/secretary/dal/state.h"
#include "base/utf8.h"

namespace quav::secretary::dal {
namespace {

// For the columns that may be NULL; the others are read directly.
std::string_view OrEmpty(const store::Row& r, int i) { return r.IsNull(i) ? "" : r.View(i); }

}  // namespace

void EachHeldHanded(store::Tx& tx, bool open, int64_t limit,
                    const std::function<void(const HeldHandedView&)>& fn) {
  // The indexes follow the SELECT below, not the order of the fields: session is column 7 and
  // state column 3.
  const auto row = [&](const store::Row& r) {
    fn(HeldHandedView{.ref = r.View(0),
                      .kind = r.View(1),
                      .title = r.View(2),
                      .note = OrEmpty(r, 4),
                      .session = OrEmpty(r, 7),
                      .state = r.Int64(3),
                      .handedAt = r.Int64(5),
                      .settledAt = r.IsNull(6) ? 0 : r.Int64(6)});
  };
  const std::string sql =
      std::string(
          "SELECT ref, kind, title, state, note, handed_at, settled_at, session FROM "
          "secretary_handed WHERE state ") +
      (open ? "IN (1, 2)" : "NOT IN (1, 2)") + " ORDER BY handed_at DESC";
  // A limit of 0 or less drops the clause, because LIMIT 0 would return no rows.
  if (limit > 0) {
    tx.Query(sql + " LIMIT ?", {limit}, row);
  } else {
    tx.Query(sql, {}, row);
  }
}

void EachHeldFollow(store::Tx& tx, const std::function<void(const HeldFollowView&)>& fn) {
  tx.Query("SELECT session_id, started, status_seen, since FROM secretary_followed ORDER BY since",
           {}, [&](const store::Row& r) {
             fn(HeldFollowView{r.View(0), r.Int64(1) != 0, r.Int64(2), r.Int64(3)});
           });
}

void EachHeldOwned(store::Tx& tx, const std::function<void(const HeldOwnedView&)>& fn) {
  tx.Query("SELECT object, kind, worker, at, name FROM secretary_owned ORDER BY at, object", {},
           [&](const store::Row& r) {
             // Fields are filled by position, texts first, so name (column 4) comes before at
             // (column 3).
             fn(HeldOwnedView{r.View(0), r.View(1), r.View(2), r.View(4), r.Int64(3)});
           });
}

void EachStateUnder(store::Tx& tx, std::string_view prefix,
                    const std::function<void(std::string_view rest, std::string_view value)>& fn) {
  // The upper bound is the prefix with its last byte raised by one: "back:" gives "back;", and the
  // keys from the first up to but not including the second are those that begin with "back:". An
  // empty prefix has no last byte to raise, and a last byte of 0xFF would wrap to 0 and match
  // nothing. Unlike with GLOB, a "*" in the prefix stands for itself.
  std::string end(prefix);
  end.back() = static_cast<char>(end.back() + 1);
  tx.Query("SELECT key, value FROM secretary_state WHERE key >= ? AND key < ?", {prefix, end},
           [&](const store::Row& r) { fn(r.View(0).substr(prefix.size()), r.View(1)); });
}

// A row was handed back when a mark names its item and version: item "a" in version "3" is looked
// up as "back:a@3". The mark is tested with EXISTS, not joined, so a row that meets several of the
// conditions still comes once.
void EachHeldPassed(store::Tx& tx, const std::function<void(const HeldPassedView&)>& fn) {
  tx.Query(
      "SELECT p.item, p.kind, p.version, p.worker, p.object, p.title, p.text, p.state, p.at FROM "
      "secretary_passed p WHERE p.state = 1 OR p.kind = 'message' OR EXISTS (SELECT 1 FROM "
      "secretary_state b WHERE b.key = 'back:' || p.item || '@' || p.version) ORDER BY p.at, "
      "p.item, p.version",
      {}, [&](const store::Row& r) {
        fn(HeldPassedView{r.View(0), r.View(1), r.View(2), r.View(3), r.View(4), r.View(5),
                          r.View(6), r.Int64(7), r.Int64(8)});
      });
}

// The limit is bound as it is, so 0 gives no drafts here, where for EachHeldHanded it means all.
void EachHeldDraft(store::Tx& tx, int64_t limit,
                   const std::function<void(const HeldDraftView&)>& fn) {
  tx.Query(
      "SELECT chat, topic, body, note, at, reply_wanted FROM secretary_draft ORDER BY at, chat, "
      "topic LIMIT ?",
      {limit}, [&](const store::Row& r) {
        fn(HeldDraftView{.chat = r.View(0),
                         .body = r.View(2),
                         .note = OrEmpty(r, 3),
                         .topic = r.Int64(1),
                         .at = r.Int64(4),
                         .replyWanted = r.Int64(5) != 0});
      });
}

int64_t DraftsUpTo(store::Tx& tx, int64_t limit) {
  int64_t n = 0;
  // The limit sits in the inner query, so counting stops there. With 500 drafts and a limit of 101
  // the answer is 101, which a caller must read as "at least 101".
  tx.Query("SELECT COUNT(*) FROM (SELECT 1 FROM secretary_draft LIMIT ?)", {limit},
           [&](const store::Row& r) { n = r.Int64(0); });
  return n;
}

// Settled entries do not count, so a store with nothing but those and no follows gives false.
bool HoldsSome(store::Tx& tx) {
  bool some = false;
  tx.Query(
      "SELECT EXISTS (SELECT 1 FROM secretary_handed WHERE state IN (1, 2)) OR EXISTS (SELECT 1 "
      "FROM secretary_followed)",
      {}, [&](const store::Row& r) { some = r.Int64(0) != 0; });
  return some;
}

// The row's quiet, settledAt and seen are not read: quiet is stored as 0 and the other two columns
// are left to their defaults. A note of spaces alone becomes NULL, where PutHanded tests only for
// an empty one.
void KeepHanded(store::Tx& tx, const HandedRow& h) {
  tx.Exec(
      "INSERT INTO secretary_handed (ref, kind, title, state, note, quiet, handed_at, session) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT (ref) DO NOTHING",
      h.ref, h.kind, h.title, h.state,
      base::TrimUnicodeSpace(h.note).empty() ? store::Arg(nullptr) : store::Arg(h.note), h.handedAt,
      base::TrimUnicodeSpace(h.session).empty() ? store::Arg(nullptr) : store::Arg(h.session));
}

void KeepPassed(store::Tx& tx, std::string_view item, std::string_view kind,
                std::string_view version, std::string_view worker, std::string_view object,
                std::string_view title, std::string_view text, int64_t state, int64_t at_ms) {
  // State 1 is stored with told 0 and settled_at 0. Any other state, taken over at 500, is stored
  // with told 1 and settled_at 500, so it does not look like news still to be told.
  const bool waiting = state == 1;
  tx.Exec(
      "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
      "marked, told, at, settled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT "
      "(item, version) DO NOTHING",
      item, kind, version, worker, object, title, text, state, !waiting, at_ms,
      waiting ? int64_t{0} : at_ms);
}

}  // namespace quav::secretary::dal
