/*
 * Reads the copy's rows in bulk from records_record, handing them to a callback row by row or, for
 * the sweep, returning them in a vector. Fixed statements go straight to the store. Those whose
 * shape depends on the arguments are built as text with a parallel argument list, and the two must
 * grow in the same order because question marks bind by position. InboxStates and MemoriesIn make
 * conditions that fit Page, while windowed finishes the statements of InWindow and TopicWindow.
 * OldRoots picks the chats that DropRoot can then delete, and DropRoot is the one function here
 * that writes.
 */
#include "app/module/records/dal/list.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/module/records/dal/rows.h"
#include "server/api/model/chat.h"

namespace quav::records::dal {

using internal::Bodies;
using internal::First;
using store::Arg;
using store::Row;
using store::Tx;

namespace {

// Unread, or snoozed with a time that has come.
constexpr char kUnreadClause[] = "(state = ? OR state = ? AND due > 0 AND due <= ?)";

// A scoped enum does not turn into an integer by itself, and the state column is compared as a
// number.
int64_t num(api::InboxState s) { return static_cast<int64_t>(s); }

// Ends sql, whose WHERE clause waits for its last condition, with the window's bounds, order and
// limit, adding their arguments to args.
void windowed(const Window& w, int64_t after, std::string& sql, std::vector<Arg>& args) {
  // A before of 0 or less means no upper bound. The caller's text already ends in AND, so 1 = 1
  // stands in as a condition that holds for each row and binds nothing.
  if (w.latest && w.before <= 0) {
    sql += "1 = 1 ORDER BY sort DESC, key DESC LIMIT ?";
  } else if (w.latest) {
    // The bound itself is left out: over consecutive sorts, before 50 with limit 20 gives 49 down
    // to 30.
    sql += "sort < ? ORDER BY sort DESC, key DESC LIMIT ?";
    args.emplace_back(w.before);
  } else {
    // Ascending order makes the limit keep the rows nearest to after. With after 10, limit 3 and
    // sorts 11 to 20 it gives 11, 12 and 13, where descending order would give 20, 19 and 18 and
    // leave a gap.
    sql += "sort > ? ORDER BY sort ASC, key ASC LIMIT ?";
    args.emplace_back(after);
  }
  // The limit is the last question mark in all three endings, so it is added after whichever bound
  // was used.
  args.emplace_back(w.limit);
}

// Reads columns by position: body, rowid, touched_at, form. The SELECT lists of Each and InWindow
// must both keep that order.
void listed(const Row& r, const ListedFunc& fn) {
  fn(Listed{r.View(0), r.Int64(1), r.Int64(2), r.Int64(3)});
}

// The tree's rows. The form before the body: sqlite reads the row's last column for less before
// the body than after it (about 40 instructions a row).
constexpr char kDevicesOf[] =
    "SELECT key, form, body FROM records_record WHERE server = ? AND source = 'devices' AND kind "
    "= 'device' ORDER BY parent, sort DESC, key DESC";
// Must select the same columns in the same order as kDevicesOf, since treeRows reads both by
// position.
constexpr char kSessionsOf[] =
    "SELECT key, form, body FROM records_record WHERE server = ? AND source = 'session' AND kind "
    "= 'session' ORDER BY parent, sort DESC, key DESC";

// The statement given must have exactly one question mark, for the server.
void treeRows(Tx& tx, std::string_view sql, std::string_view server, const TreeFunc& fn) {
  tx.Query(sql, {server}, [&](const Row& r) { fn(TreeRow{r.View(0), r.Int64(1), r.View(2)}); });
}

// Expects kind, key and body in that order, whether the statement joins the search table or scans
// the records.
void found(Tx& tx, std::string_view sql, std::initializer_list<Arg> args, const FoundFunc& fn) {
  tx.Query(sql, args, [&](const Row& r) { fn(Found{r.View(0), r.View(1), r.View(2)}); });
}

}  // namespace

// A sort direction cannot be a bound argument, so one of two fixed words is formatted into the
// text. It is used for sort and key alike, which makes the descending list the exact reverse of
// the ascending one even where rows share a sort.
void Each(Tx& tx, const List& l, bool ascending, const ListedFunc& fn) {
  const char* dir = ascending ? "ASC" : "DESC";
  tx.Query(fmt::format("SELECT body, rowid, touched_at, form FROM records_record WHERE server "
                       "= ? AND source = ? AND kind = ? AND parent = ? ORDER BY sort {0}, key "
                       "{0}",
                       dir),
           {l.server, l.source, l.kind, l.parent}, [&](const Row& r) { listed(r, fn); });
}

// Joins one condition per state with OR and adds each one's arguments as it goes. For UNREAD and
// SNOOZED the arguments are unread, snoozed, now_ms, then snoozed, now_ms. AND binds tighter than
// OR in SQL, so the snoozed part needs no parentheses of its own.
Where InboxStates(const std::vector<api::InboxState>& states, int64_t now_ms) {
  Where w;
  for (api::InboxState s : states) {
    if (!w.sql.empty()) w.sql += " OR ";
    if (s == api::InboxState::UNREAD) {
      w.sql += kUnreadClause;
      w.args.insert(w.args.end(),
                    {num(api::InboxState::UNREAD), num(api::InboxState::SNOOZED), now_ms});
    } else if (s == api::InboxState::SNOOZED) {
      // The complement of the snoozed half of kUnreadClause, so an item counts as one or the other
      // and not both. At now_ms 100 an item due at 100 is unread, one due at 101 is still snoozed,
      // and one with due 0 has no time to come and stays snoozed. Change the two together.
      w.sql += "state = ? AND NOT (due > 0 AND due <= ?)";
      w.args.insert(w.args.end(), {num(api::InboxState::SNOOZED), now_ms});
    } else {
      w.sql += "state = ?";
      w.args.emplace_back(num(s));
    }
  }
  w.sql = "(" + w.sql + ")";
  return w;
}

// Adds one instr test per tag, so a memory must carry all of them, and no tags leaves the state
// alone to decide. instr finds plain text without wildcards. The line feeds around a tag keep
// "art" from matching inside "start". The arguments borrow the tags, so the vector must outlive
// the result.
Where MemoriesIn(int64_t state, const std::vector<std::string>& tags) {
  Where w{"state = ?", {state}};
  for (const std::string& tag : tags) {
    w.sql += " AND instr(tags, ?) > 0";
    w.args.emplace_back(tag);
  }
  return w;
}

// Pages by position rather than by offset: the caller passes the sort and key of the last row it
// got to continue after it. Rows added or removed above that position therefore do not shift the
// next page. Arguments go in as list, condition, position, limit, as the text is built.
void Page(Tx& tx, const List& l, const Where& where, const std::optional<Position>& at,
          int64_t most, const std::function<void(const Paged&)>& fn) {
  std::string sql =
      "SELECT sort, key, body, rowid, touched_at FROM records_record WHERE server = ? AND "
      "source = ? AND kind = ? AND parent = ?";
  std::vector<Arg> args{l.server, l.source, l.kind, l.parent};
  // The condition may hold ORs. Without the parentheses an OR would escape the ANDs before it and
  // let in rows of other servers and lists.
  if (!where.sql.empty()) {
    sql += " AND (";
    sql += where.sql;
    sql += ")";
    args.insert(args.end(), where.args.begin(), where.args.end());
  }
  if (at) {
    // After the position: sort below its sort, or equal with a smaller key. As a row value it
    // is one range of the list's index however many rows share a sort.
    sql += " AND (sort, key) < (?, ?)";
    // After sort 50 and key "m", the rows (50, "k") and (49, "z") follow, while (50, "m") itself
    // and (50, "p") do not.
    args.insert(args.end(), {at->sort, at->key});
  }
  // Both columns descend, matching the comparison above. Any other order would make pages skip or
  // repeat rows.
  sql += " ORDER BY sort DESC, key DESC LIMIT ?";
  args.emplace_back(most);
  tx.QueryList(sql, args, [&](const Row& r) {
    fn(Paged{r.Int64(0), r.View(1), r.View(2), r.Int64(3), r.Int64(4)});
  });
}

void InWindow(Tx& tx, const List& l, const Window& w, int64_t after, const ListedFunc& fn) {
  std::string sql =
      "SELECT body, rowid, touched_at, form FROM records_record WHERE server = ? AND source = ? "
      "AND kind = ? AND parent = ? AND ";
  std::vector<Arg> args{l.server, l.source, l.kind, l.parent};
  // The text so far ends in AND and its four arguments are already in place, so windowed can add
  // its condition and arguments at the end of both.
  windowed(w, after, sql, args);
  tx.QueryList(sql, args, [&](const Row& r) { listed(r, fn); });
}

// For a message the state column is matched against the topic's number, not against a status, and
// parent holds the chat.
void TopicWindow(Tx& tx, std::string_view server, std::string_view chat, int64_t topic,
                 const Window& w, int64_t after, const BodyFunc& fn) {
  std::string sql =
      "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
      "'message' AND parent = ? AND state = ? AND ";
  std::vector<Arg> args{server, chat, topic};
  windowed(w, after, sql, args);
  tx.QueryList(sql, args, [&](const Row& r) { fn(r.View(0)); });
}

// Only a before of 0 lifts the bound. A negative one is still applied here, unlike in windowed.
void Topics(Tx& tx, std::string_view server, std::string_view chat, int64_t before, int64_t most,
            const BodyFunc& fn) {
  std::string sql =
      "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = 'topic' "
      "AND parent = ?";
  std::vector<Arg> args{server, chat};
  if (before != 0) {
    sql += " AND sort < ?";
    args.emplace_back(before);
  }
  sql += " ORDER BY sort DESC, key DESC LIMIT ?";
  args.emplace_back(most);
  tx.QueryList(sql, args, [&](const Row& r) { fn(r.View(0)); });
}

// Sets no condition on parent, so it takes in the server's chats whichever list they are in.
void Chats(Tx& tx, std::string_view server, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = 'chat' "
         "ORDER BY key",
         {server}, fn);
}

// Oldest sort first and without a limit, where Topics goes the other way in pages.
void ChatTopics(Tx& tx, std::string_view server, std::string_view chat, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
         "'topic' AND parent = ? ORDER BY sort",
         {server, chat}, fn);
}

// Both ends are included: from 5 to last 8 covers 5, 6, 7 and 8. A from above last gives nothing.
void MessagesFrom(Tx& tx, std::string_view server, std::string_view chat, int64_t from,
                  int64_t last, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'chat' "
         "AND kind = 'message' AND parent = ? "
         "AND sort >= ? AND sort <= ? ORDER BY sort",
         {server, chat, from, last}, fn);
}

// The message numbered after is itself left out.
void MessagesAfter(Tx& tx, std::string_view server, std::string_view chat, int64_t after,
                   int64_t most, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
         "'message' AND parent = ? AND sort > ? ORDER BY sort LIMIT ?",
         {server, chat, after, most}, fn);
}

// Gives the sort beside the body so that the caller can pass the last one back as after. Over 41,
// 42 and 45 with most 2, a call after 40 gives 41 and 42, and one after 42 gives 45.
void NumberedAfter(Tx& tx, std::string_view server, std::string_view chat, int64_t after,
                   int64_t most, const std::function<void(int64_t sort, std::string_view)>& fn) {
  tx.Query(
      "SELECT sort, body FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
      "'message' AND parent = ? AND sort > ? ORDER BY sort LIMIT ?",
      {server, chat, after, most}, [&](const Row& r) { fn(r.Int64(0), r.View(1)); });
}

// MAX over no rows still returns one row, holding null, which COALESCE turns into 0.
int64_t LastMessage(Tx& tx, std::string_view server, std::string_view chat) {
  return First(tx,
               "SELECT COALESCE(MAX(sort), 0) FROM records_record WHERE server = ? AND source = "
               "'chat' AND kind = 'message' AND parent = ?",
               {server, chat}, internal::Int0)
      .value_or(0);
}

// A session that is given but empty still narrows to the ops with an empty parent; only an absent
// one takes in the whole server. The states are written into the text and so add no argument. No
// order is asked for, so callers cannot rely on one.
void Ops(Tx& tx, std::string_view server, const std::optional<std::string>& session, bool open,
         const BodyFunc& fn) {
  std::string sql =
      "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND kind = 'op'";
  std::vector<Arg> args{server};
  if (session) {
    sql += " AND parent = ?";
    args.emplace_back(*session);
  }
  if (open) sql += " AND state IN (1, 2, 3)";
  tx.QueryList(sql, args, [&](const Row& r) { fn(r.View(0)); });
}

// Goes by owner_device and not by parent, so the ops may come from several sessions.
void OpsOwned(Tx& tx, std::string_view server, std::string_view device, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND kind = 'op' "
         "AND owner_device = ? AND state IN (1, 2, 3) ORDER BY sort ASC, key ASC",
         {server, device}, fn);
}

// Takes ops in whatever state and in no set order, the same rows as Ops with this session and open
// false.
void OpsOf(Tx& tx, std::string_view server, std::string_view session, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND kind = 'op' "
         "AND parent = ?",
         {server, session}, fn);
}

void Devices(Tx& tx, std::string_view server, const TreeFunc& fn) {
  treeRows(tx, kDevicesOf, server, fn);
}

void Sessions(Tx& tx, std::string_view server, const TreeFunc& fn) {
  treeRows(tx, kSessionsOf, server, fn);
}

// Compares the whole tags column, not a part of it as MemoriesIn does, so the tag must be passed
// exactly as stored.
std::optional<std::string> OrgTagged(Tx& tx, std::string_view server, std::string_view tag) {
  return First(tx,
               "SELECT key FROM records_record WHERE server = ? AND source = 'chat' AND kind = "
               "'org' AND parent = '' AND tags = ?",
               {server, tag}, internal::Text0);
}

// A search row has the same rowid as its record, and the join uses that to test the server, source
// and kind. bm25 gives lower numbers to better matches, so ascending order puts the best first
// (-3.2 before -1.1), and equal ranks fall back to the highest sort.
void MatchedMessages(Tx& tx, std::string_view match, std::string_view server, const FoundFunc& fn) {
  found(tx,
        "SELECT r.kind, r.key, r.body FROM records_search s JOIN records_record r ON r.rowid "
        "= s.rowid\nWHERE records_search MATCH ? AND r.server = ? AND r.source = 'chat' AND "
        "r.kind = 'message' ORDER BY bm25(records_search), r.sort DESC",
        {match, server}, fn);
}

void ScannedMessages(Tx& tx, std::string_view server, const FoundFunc& fn) {
  // The scan walks the table from its newest row: an index would have every row of the copy
  // sorted first.
  found(tx,
        "SELECT kind, key, body FROM records_record NOT INDEXED WHERE server = ? AND source = "
        "'chat' AND kind = 'message'\nORDER BY rowid DESC",
        {server}, fn);
}

void MatchedMemories(Tx& tx, std::string_view match, std::string_view server, int64_t state,
                     const BodyFunc& fn) {
  Bodies(tx,
         "SELECT r.body FROM records_search s JOIN records_record r ON r.rowid = s.rowid\n"
         "WHERE records_search MATCH ? AND r.server = ? AND r.source = 'memory' AND r.kind = "
         "'memory' AND r.state = ?\nORDER BY bm25(records_search), r.sort DESC",
         {match, server, state}, fn);
}

// Newest means last inserted, not last changed: Put updates a row in place, so a rewritten memory
// keeps its rowid and its place here.
void ScannedMemories(Tx& tx, std::string_view server, int64_t state, const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_record NOT INDEXED WHERE server = ? AND source = 'memory' "
         "AND kind = 'memory' AND state = ?\nORDER BY rowid DESC",
         {server, state}, fn);
}

// The chat and its children are tested apart. With cutoff 100, a chat touched at 50 is still kept
// when one message was touched at 100, since the cutoff itself counts as recent. Children are
// matched on server as well as parent, so an equal key on another server does not keep a chat.
std::vector<Root> OldRoots(Tx& tx, int64_t cutoff, int64_t most) {
  std::vector<Root> roots;
  tx.Query(
      "SELECT r.server, r.kind, r.key, r.parent FROM records_record r\n"
      "WHERE r.touched_at < ? AND r.source = 'chat' AND r.kind = 'chat'\n"
      "  AND NOT EXISTS (SELECT 1 FROM records_record c WHERE c.server = r.server AND c.source "
      "= 'chat'\n"
      "    AND c.kind IN (?, ?) AND c.parent = r.key AND c.touched_at >= ?)\n"
      "ORDER BY r.touched_at LIMIT ?",
      {cutoff, "message", "topic", cutoff, most}, [&](const Row& r) {
        // Text goes into owned strings because the roots outlive the rows they are read from.
        roots.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
      });
  return roots;
}

// Collects the rowids before deleting anything, so the query is not running over rows that are
// going away. The chat's key is bound twice, as its own key and as the parent of its messages and
// topics.
int64_t DropRoot(Tx& tx, const Root& root) {
  std::vector<int64_t> rows;
  tx.Query(
      "SELECT rowid FROM records_record WHERE server = ? AND source = 'chat' AND kind = ? AND "
      "key = ?\n"
      "UNION ALL SELECT rowid FROM records_record WHERE server = ? AND source = 'chat' AND kind "
      "IN (?, ?) AND parent = ?",
      {root.server, root.kind, root.key, root.server, "message", "topic", root.key},
      [&](const Row& r) { rows.push_back(r.Int64(0)); });
  for (int64_t rowid : rows) {
    // A search row left behind would match with no record to join, and would attach itself to any
    // later record given the same rowid.
    DropSearch(tx, rowid);
    tx.Exec("DELETE FROM records_record WHERE rowid = ?", rowid);
  }
  // Marking a list that is already marked does nothing, as when a second chat of the same parent
  // is dropped.
  const char* kSwept =
      "INSERT INTO records_swept (server, source, kind, parent) VALUES (?, 'chat', ?, ?) ON "
      "CONFLICT DO NOTHING";
  // The first mark is for the list the chat stood in, the other two for the lists under it. Swept
  // reads these marks.
  tx.Exec(kSwept, root.server, "chat", root.parent);
  tx.Exec(kSwept, root.server, "message", root.key);
  tx.Exec(kSwept, root.server, "topic", root.key);
  // Counts records and not search rows, the chat included: 10 messages and 2 topics give 13.
  return static_cast<int64_t>(rows.size());
}

}  // namespace quav::records::dal
