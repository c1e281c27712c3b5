// Frame application and the copy's listings.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/module/records/service/service.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/feed.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {
namespace {

using store::Arg;
using store::Row;
using store::Tx;

constexpr int64_t kDayMs = 86'400'000;

// What one frame moved, by group.
struct FrameChanges {
  Changes groups;

  // What applying one record (removed, written or kept out) moves.
  void record(const feedkinds::Kind& kind, std::string_view key, std::string_view parent) {
    for (const auto& [group, rule] : kind.Marks) {
      feedkinds::Moved m = feedkinds::Keys(rule, key, parent);
      if (m.whole) {
        whole(group);
        continue;
      }
      for (auto& k : m.keys) {
        if (k.empty()) continue;
        Change& c = groups[group];
        if (c.whole) break;
        if (std::find(c.keys.begin(), c.keys.end(), k) == c.keys.end()) {
          c.keys.push_back(std::move(k));
        }
      }
    }
  }
  void whole(std::string_view group) {
    Change& c = groups[std::string(group)];
    c.whole = true;
    c.keys.clear();
  }
  bool holds(std::string_view group) const { return groups.find(group) != groups.end(); }
};

void upsertCursor(Tx& tx, std::string_view server, std::string_view source, int64_t seq,
                  int64_t now) {
  tx.Exec(
      "INSERT INTO records_feed (server, source, seq, synced_at) VALUES (?, ?, ?, ?) ON CONFLICT "
      "(server, source) DO UPDATE SET seq = excluded.seq, synced_at = excluded.synced_at",
      server, source, seq, now);
}

int64_t storedCursor(Tx& tx, std::string_view server, std::string_view source) {
  int64_t seq = 0;
  tx.Query("SELECT seq FROM records_feed WHERE server = ? AND source = ?", {server, source},
           [&](const Row& r) { seq = r.Int64(0); });
  return seq;
}

std::string_view AfterFirstSlash(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
}

}  // namespace

std::string At::cursor() const { return fmt::format("copy:{}:{}", sort, key); }

void Service::applyFrame(std::string_view server, std::string_view token, std::string_view source,
                         const api::FeedFrame& frame) {
  if (source == "flow" || source == "voice") {
    throw base::Error(fmt::format("records: no applier for the {} feed", source));
  }
  const bool reset = frame.Reset.value_or(false);
  const int64_t now = nowMs();
  FrameChanges changes;
  std::vector<std::string> removed_sessions;
  st_.Commit([&](Tx& tx) {
    changes = {};
    removed_sessions.clear();
    loginIn(tx, token);
    int64_t at = 0;
    if (reset) {
      dropCopy(tx, server, source);
    } else {
      at = storedCursor(tx, server, source);
    }
    if (frame.Records) {
      for (const auto& rec : *frame.Records) {
        if (!rec) continue;
        const feedkinds::Kind& kind = feedkinds::KindOf(source, rec->Kind);
        std::string parent;
        if (rec->Removed.value_or(false)) {
          parent = kind.Parent == "prefix" ? feedkinds::ParentOf(kind, rec->Key, "")
                                           : parentOf(tx, server, source, rec->Kind, rec->Key);
          dropRecord(tx, server, source, rec->Kind, rec->Key);
          if (source == "session" && rec->Kind == "session") {
            // A key without a session part names no viewer copy to drop.
            const std::string_view session = AfterFirstSlash(rec->Key);
            if (!session.empty()) {
              removed_sessions.emplace_back(session);
              dropViewerCopy(tx, server, session);
            }
          }
        } else {
          const std::string_view body = rec->Body ? std::string_view(*rec->Body) : "";
          parent = feedkinds::ParentOf(kind, rec->Key, body);
          putNewer(tx, server, source, rec->Kind, rec->Key, body, rec->Seq, now);
        }
        changes.record(kind, rec->Key, parent);
      }
    }
    if (frame.Upto) {
      tx.Exec("DELETE FROM records_feed_resume WHERE server = ? AND source = ?", server, source);
      upsertCursor(tx, server, source, std::max(at, *frame.Upto), now);
    } else if (frame.Resume && !frame.Resume->empty()) {
      tx.Exec(
          "INSERT INTO records_feed_resume (server, source, resume) VALUES (?, ?, ?) ON "
          "CONFLICT (server, source) DO UPDATE SET resume = excluded.resume",
          server, source, *frame.Resume);
    }
  });
  syncMoved();

  const feedkinds::Source& src = feedkinds::SourceOf(source);
  for (const auto& g : src.Frame) changes.whole(g);
  if (reset) {
    for (const auto& g : src.Reset) changes.whole(g);
  }
  // The held answers that the frame may have changed go before the marks wake their readers.
  if (changes.holds("settings")) account_.dropName(source);
  if (changes.holds("inbox")) unread_.drop();
  if (changes.holds("orgs") && source == "chat") {
    orgs_.drop();
    peopleMoved(server);
    changes.whole("people");
  } else if (reset && source == "devices") {
    orgs_.dropWhere(isPresence);
  }
  if (source == "session") ops_.moved();
  marks_.move(changes.groups);
}

// ---- Listings ----

Service::Shown Service::shown() { return Shown{nowMs() - kDayMs, {}}; }

void Service::sweptCheck(Tx& tx, std::string_view server, std::string_view source,
                         std::string_view kind, std::string_view parent) {
  if (listSwept(tx, server, source, kind, parent)) throw base::Error(ErrSwept);
}

std::optional<std::string> Service::record(std::string_view server, std::string_view source,
                                           std::string_view kind, std::string_view key) {
  std::optional<std::string> body;
  Shown seen = shown();
  st_.Read([&](Tx& tx) {
    tx.Query(
        "SELECT body, rowid, touched_at FROM records_record WHERE server = ? AND source = ? AND "
        "kind = ? AND key = ?",
        {server, source, kind, key}, [&](const Row& r) {
          body = r.Bytes(0);
          seen.add(r.Int64(1), r.Int64(2));
        });
  });
  touch(seen.rowids);
  return body;
}

std::vector<std::string> Service::records(std::string_view server, std::string_view source,
                                          std::string_view kind, std::string_view parent,
                                          bool ascending) {
  std::vector<std::string> bodies;
  Shown seen = shown();
  const char* dir = ascending ? "ASC" : "DESC";
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    tx.Query(fmt::format("SELECT body, rowid, touched_at FROM records_record WHERE server = ? AND "
                         "source = ? AND kind = ? AND parent = ? ORDER BY sort {0}, key {0}",
                         dir),
             {server, source, kind, parent}, [&](const Row& r) {
               bodies.push_back(r.Bytes(0));
               seen.add(r.Int64(1), r.Int64(2));
             });
  });
  touch(seen.rowids);
  return bodies;
}

Page Service::page(std::string_view server, std::string_view source, std::string_view kind,
                   std::string_view parent, std::string_view cond, const std::vector<Arg>& extra,
                   const std::optional<At>& at, int limit) {
  Page out;
  Shown seen = shown();
  std::string sql =
      "SELECT sort, key, body, rowid, touched_at FROM records_record WHERE server = ? AND "
      "source = ? AND kind = ? AND parent = ?";
  std::vector<Arg> args{server, source, kind, parent};
  if (!cond.empty()) {
    sql += " AND (";
    sql += cond;
    sql += ")";
    args.insert(args.end(), extra.begin(), extra.end());
  }
  if (at) {
    // After the position: sort below its sort, or equal with a smaller key. As a row value it
    // is one range of the list's index however many rows share a sort.
    sql += " AND (sort, key) < (?, ?)";
    args.insert(args.end(), {at->sort, at->key});
  }
  sql += " ORDER BY sort DESC, key DESC LIMIT ?";
  args.emplace_back(static_cast<int64_t>(limit) + 1);
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    std::optional<At> last;
    tx.QueryList(sql, args, [&](const Row& r) {
      if (out.bodies.size() == static_cast<size_t>(std::max(limit, 0))) {
        out.next = last;
        return;
      }
      last = At{r.Int64(0), r.Text(1)};
      out.bodies.push_back(r.Bytes(2));
      seen.add(r.Int64(3), r.Int64(4));
    });
  });
  touch(seen.rowids);
  return out;
}

std::optional<At> Service::atCursor(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return std::nullopt;
  std::string_view rest = *cursor;
  if (!rest.starts_with("copy:")) throw fail::RecordsCursorNotFromListing();
  rest.remove_prefix(5);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) throw fail::RecordsCursorNotFromListing();
  auto sort = base::ParseDecimal<int64_t>(rest.substr(0, colon));
  if (!sort) throw fail::RecordsCursorNotFromListing();
  return At{*sort, std::string(rest.substr(colon + 1))};
}

Window Service::pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                       std::optional<int64_t> before) {
  Window w;
  w.latest = latest.value_or(false);
  w.limit = w.latest ? 200 : 10000;
  if (limit) {
    if (*limit < 1 || *limit > 500) throw fail::RecordsLimitNot1To500();
    w.limit = *limit;
  }
  if (before && *before < 0) throw fail::RecordsBeforeMustNotNegative();
  w.before = before.value_or(0);
  return w;
}

std::vector<std::string> Service::pagedRecords(std::string_view server, std::string_view source,
                                               std::string_view kind, std::string_view parent,
                                               const Window& w, int64_t after) {
  std::vector<std::string> bodies;
  Shown seen = shown();
  std::string sql =
      "SELECT body, rowid, touched_at FROM records_record WHERE server = ? AND source = ? AND "
      "kind = ? AND parent = ? AND ";
  std::vector<Arg> args{server, source, kind, parent};
  if (w.latest && w.before <= 0) {
    sql += "1 = 1 ORDER BY sort DESC, key DESC LIMIT ?";
  } else if (w.latest) {
    sql += "sort < ? ORDER BY sort DESC, key DESC LIMIT ?";
    args.emplace_back(w.before);
  } else {
    sql += "sort > ? ORDER BY sort ASC, key ASC LIMIT ?";
    args.emplace_back(after);
  }
  args.emplace_back(w.limit);
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    tx.QueryList(sql, args, [&](const Row& r) {
      bodies.push_back(r.Bytes(0));
      seen.add(r.Int64(1), r.Int64(2));
    });
  });
  touch(seen.rowids);
  return bodies;
}

std::vector<api::SyncedOrg> Service::copiedOrgs(std::string_view server) {
  std::vector<api::SyncedOrg> orgs;
  for (const auto& body : records(server, "chat", "org", "", true)) {
    try {
      orgs.push_back(api::FromJSON<api::SyncedOrg>(body));
    } catch (const base::Error&) {
      // An organisation the copy cannot read is left out of the list.
    }
  }
  return orgs;
}

std::optional<std::string> Service::orgID(std::string_view server, std::string_view slug) {
  std::string_view s = slug;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string tag = "\ns:";
  for (char c : s) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tag += "\n";
  std::optional<std::string> key;
  try {
    st_.Read([&](Tx& tx) {
      tx.Query(
          "SELECT key FROM records_record WHERE server = ? AND source = 'chat' AND kind = 'org' "
          "AND parent = '' AND tags = ?",
          {server, tag}, [&](const Row& r) { key = r.Text(0); });
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return key;
}

std::optional<base::Time> Service::syncedAt(std::string_view server, std::string_view source) {
  std::optional<base::Time> at;
  try {
    st_.Read([&](Tx& tx) {
      tx.Query("SELECT synced_at FROM records_feed WHERE server = ? AND source = ?",
               {server, source}, [&](const Row& r) { at = base::FromUnixMilli(r.Int64(0)); });
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return at;
}

bool Service::answer(std::string_view server, std::string_view source, const CopyChange& change) {
  if (!opt_.Sync) return false;
  bool applied = false;
  try {
    st_.Commit([&](Tx& tx) {
      applied = false;
      const int64_t at = storedCursor(tx, server, source);
      if (at == 0) return;
      change(tx, at);
      applied = true;
    });
  } catch (const std::exception&) {
    return false;
  }
  if (applied) syncMoved();
  return applied;
}

void Service::through(std::string_view server, const CopyChange& change) {
  if (answer(server, "chat", change)) marks_.move(Whole("chats"));
}

}  // namespace quav::records::service
