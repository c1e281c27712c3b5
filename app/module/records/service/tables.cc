// The copy's rows: writing a record with its facts, search row and place in the inbox's unread
// count, removing records with their cascades, dropping a source's or another server's copy, and
// the copy's owner.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/facts.h"
#include "app/port/server.h"
#include "server/api/model/chat.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {
namespace {

using store::Arg;
using store::Row;
using store::Tx;

// The usage turns and pulls of every server but this one; the empty server takes them all.
void dropUsage(Tx& tx, std::string_view server) {
  tx.Exec("DELETE FROM records_usage_turn WHERE ? = '' OR server <> ?", server, server);
  tx.Exec("DELETE FROM records_usage_pull WHERE ? = '' OR server <> ?", server, server);
}

// Whether a row counts in the inbox's unread count: the chat feed's inbox item, unread.
bool unreadItem(std::string_view source, std::string_view kind, std::string_view parent,
                int64_t state) {
  return source == "chat" && kind == "inbox" && parent.empty() &&
         state == static_cast<int64_t>(api::InboxState::UNREAD);
}

// Moves the server's unread count by delta, in the write's transaction.
void countUnread(Tx& tx, std::string_view server, int64_t delta) {
  tx.Exec(
      "INSERT INTO records_inbox_unread (server, unread) VALUES (?, ?) ON CONFLICT (server) DO "
      "UPDATE SET unread = unread + excluded.unread",
      server, delta);
}

}  // namespace

std::string Copy::parentOf(Tx& tx, std::string_view server, std::string_view source,
                           std::string_view kind, std::string_view key) {
  std::string parent;
  tx.Query(
      "SELECT parent FROM records_record WHERE server = ? AND source = ? AND kind = ? AND "
      "key = ?",
      {server, source, kind, key}, [&](const Row& r) { parent = r.Text(0); });
  return parent;
}

void Copy::dropRecord(Tx& tx, std::string_view server, std::string_view source,
                      std::string_view kind, std::string_view key) {
  // An inbox item cascades to nothing, and no cascade reaches an item (parent '').
  if (source == "chat" && kind == "inbox") {
    bool unread = false;
    tx.Query(
        "SELECT parent, state FROM records_record WHERE server = ? AND source = ? AND kind = ? "
        "AND key = ?",
        {server, source, kind, key},
        [&](const Row& r) { unread = unreadItem(source, kind, r.View(0), r.Int64(1)); });
    if (unread) countUnread(tx, server, -1);
  }
  const auto& cascade = feedkinds::KindOf(source, kind).Cascade;
  std::string cond = "server = ? AND source = ? AND kind = ? AND key = ?";
  std::vector<Arg> args{server, source, kind, key};
  std::string kinds;
  if (!cascade.empty()) {
    for (size_t i = 0; i < cascade.size(); ++i) kinds += i ? ", ?" : "?";
    cond = "server = ? AND source = ? AND (kind = ? AND key = ? OR kind IN (" + kinds +
           ") AND parent = ?)";
    for (const auto& c : cascade) args.emplace_back(c);
    args.emplace_back(key);
  }
  tx.ExecList("DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE " +
                  cond + ")",
              args);
  tx.ExecList("DELETE FROM records_record WHERE " + cond, args);
  if (cascade.empty()) return;
  std::vector<Arg> swept{server, source};
  for (const auto& c : cascade) swept.emplace_back(c);
  swept.emplace_back(key);
  tx.ExecList("DELETE FROM records_swept WHERE server = ? AND source = ? AND kind IN (" + kinds +
                  ") AND parent = ?",
              swept);
}

bool Copy::putNewer(Tx& tx, std::string_view server, std::string_view source, std::string_view kind,
                    std::string_view key, std::string_view body, int64_t seq, int64_t now_ms) {
  if (NewerRule rule = newerRules(feedkinds::KindOf(source, kind).Newer)) {
    std::optional<std::string> stored;
    tx.Query(
        "SELECT body FROM records_record WHERE server = ? AND source = ? AND kind = ? AND "
        "key = ?",
        {server, source, kind, key}, [&](const Row& r) { stored = r.Bytes(0); });
    if (stored && !rule(*stored, body)) return false;
  }
  putRecord(tx, server, source, kind, key, body, seq, now_ms);
  return true;
}

void Copy::putRecord(Tx& tx, std::string_view server, std::string_view source,
                     std::string_view kind, std::string_view key, std::string_view body,
                     int64_t seq, int64_t now_ms) {
  const Facts f = factsOf(source, kind, key, body);
  const std::string sha = textSha(f.title, f.text);
  std::optional<std::string> old_sha;
  bool was_unread = false;
  tx.Query(
      "SELECT text_sha, parent, state FROM records_record WHERE server = ? AND source = ? AND "
      "kind = ? AND key = ?",
      {server, source, kind, key}, [&](const Row& r) {
        old_sha = r.Text(0);
        was_unread = unreadItem(source, kind, r.View(1), r.Int64(2));
      });
  int64_t rowid = 0;
  tx.Query(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, state, "
      "tags, due, owner_device, text_sha, touched_at, form) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?) ON CONFLICT (server, source, kind, key) DO UPDATE SET parent = "
      "excluded.parent, sort = excluded.sort, body = excluded.body, seq = excluded.seq, state = "
      "excluded.state, tags = excluded.tags, due = excluded.due, owner_device = "
      "excluded.owner_device, text_sha = excluded.text_sha, touched_at = excluded.touched_at, "
      "form = excluded.form RETURNING rowid",
      {server, source, kind, key, f.parent, f.sort, store::Binary{body}, seq, f.state, f.tags,
       f.due, f.owner_device, sha, now_ms, f.form},
      [&](const Row& r) { rowid = r.Int64(0); });
  if (const bool unread = unreadItem(source, kind, f.parent, f.state); unread != was_unread) {
    countUnread(tx, server, unread ? 1 : -1);
  }
  if (old_sha && *old_sha == sha) return;
  if (old_sha) tx.Exec("DELETE FROM records_search WHERE rowid = ?", rowid);
  if (!sha.empty()) {
    tx.Exec("INSERT INTO records_search (rowid, title, text) VALUES (?, ?, ?)", rowid, f.title,
            f.text);
  }
}

void Copy::dropCopy(Tx& tx, std::string_view server, std::string_view source) {
  const bool whole = server.empty();
  const std::string cond = whole ? "1 = 1" : "server = ? AND source = ?";
  std::vector<Arg> args;
  if (!whole) args = {server, source};
  tx.ExecList("DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE " +
                  cond + ")",
              args);
  tx.ExecList("DELETE FROM records_record WHERE " + cond, args);
  tx.ExecList("DELETE FROM records_swept WHERE " + cond, args);
  // Every inbox item of the chat feed went with its source.
  if (whole || source == "chat") {
    tx.ExecList(whole ? "DELETE FROM records_inbox_unread"
                      : "DELETE FROM records_inbox_unread WHERE server = ?",
                whole ? std::vector<Arg>{} : std::vector<Arg>{server});
  }
  if (whole) {
    dropUsage(tx, "");
    tx.Exec("DELETE FROM records_people WHERE ? = '' OR server <> ?", "", "");
  }
  tx.ExecList("DELETE FROM records_feed_resume WHERE " + cond, args);
  tx.ExecList("DELETE FROM records_feed WHERE " + cond, args);
}

void Copy::dropOtherServers(Tx& tx, std::string_view server) {
  tx.Exec(
      "DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE server "
      "<> ?)",
      server);
  tx.Exec("DELETE FROM records_record WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_swept WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_inbox_unread WHERE server <> ?", server);
  dropUsage(tx, server);
  tx.Exec("DELETE FROM records_people WHERE ? = '' OR server <> ?", server, server);
  tx.Exec("DELETE FROM records_feed_resume WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_feed WHERE server <> ?", server);
}

void Copy::dropViewerCopy(Tx& tx, std::string_view server, std::string_view session) {
  tx.Exec(
      "DELETE FROM records_record WHERE server = ? AND source = ? AND (parent = ? OR kind = "
      "'copy' AND key = ?)",
      server, "viewer", session, session);
}

bool Copy::copyHolds(std::string_view server) {
  bool holds = false;
  try {
    st_.Read([&](Tx& tx) {
      const auto found = [&](const Row&) { holds = true; };
      if (server.empty()) {
        tx.Query("SELECT 1 FROM records_feed UNION ALL SELECT 1 FROM records_record LIMIT 1", {},
                 found);
      } else {
        tx.Query(
            "SELECT 1 FROM records_feed WHERE server < ? OR server > ? UNION ALL SELECT 1 FROM "
            "records_record WHERE server < ? OR server > ? LIMIT 1",
            {server, server, server, server}, found);
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  return holds;
}

void Copy::takeCopies(Tx& tx, const port::Login& login) {
  bool same = false;
  tx.Query("SELECT server, account_id FROM records_copy_owner WHERE id = 1", {},
           [&](const Row& r) { same = r.Text(0) == login.Server && r.Text(1) == login.AccountID; });
  if (same) return;
  dropCopy(tx, "", "");
  tx.Exec(
      "INSERT INTO records_copy_owner (id, server, account_id) VALUES (1, ?, ?) ON CONFLICT (id) "
      "DO UPDATE SET server = excluded.server, account_id = excluded.account_id",
      login.Server, login.AccountID);
}

int64_t Copy::cursor(Tx& tx, std::string_view server, std::string_view source) {
  int64_t seq = 0;
  tx.Query("SELECT seq FROM records_feed WHERE server = ? AND source = ?", {server, source},
           [&](const Row& r) { seq = r.Int64(0); });
  return seq;
}

int64_t Copy::cursor(std::string_view server, std::string_view source) {
  int64_t seq = 0;
  st_.Read([&](Tx& tx) { seq = cursor(tx, server, source); });
  return seq;
}

std::string Copy::resumeOf(std::string_view server, std::string_view source) {
  std::string resume;
  st_.Read([&](Tx& tx) {
    tx.Query("SELECT resume FROM records_feed_resume WHERE server = ? AND source = ?",
             {server, source}, [&](const Row& r) { resume = r.Text(0); });
  });
  return resume;
}

void Copy::markPeopleStale(Tx& tx, std::string_view server) {
  tx.Exec("UPDATE records_people SET stale = 1 WHERE ? = '' OR server = ?", server, server);
}

void Copy::peopleMoved(std::string_view server) {
  try {
    st_.Commit([&](Tx& tx) { markPeopleStale(tx, server); });
  } catch (const std::exception&) {
    // The people are read again once a read finds them stale; a missed mark only delays that.
  }
}

}  // namespace quav::records::service
