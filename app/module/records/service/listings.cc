// The copy's listings: one record, a list, keyset pages and their cursors, message windows,
// the copied organisations, and the answers a view applies to the copy.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/requests.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"

namespace quav::records::service {
namespace {

using store::Arg;
using store::Row;
using store::Tx;

constexpr int64_t kDayMs = 86'400'000;

}  // namespace

Listings::Listings(store::Store& st, const Options& opt, Sweep& sweep, RecordCounts& counts,
                   Marks& marks)
    : st_(st), opt_(opt), sweep_(sweep), counts_(counts), marks_(marks) {}

std::string At::cursor() const { return fmt::format("copy:{}:{}", sort, key); }

Listings::Shown Listings::shown() { return Shown{sweep_.nowMs() - kDayMs, {}}; }

void Listings::sweptCheck(Tx& tx, std::string_view server, std::string_view source,
                          std::string_view kind, std::string_view parent) {
  if (Sweep::listSwept(tx, server, source, kind, parent)) throw base::Error(ErrSwept);
}

std::optional<std::string> Listings::record(std::string_view server, std::string_view source,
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
  sweep_.touch(seen.rowids);
  return body;
}

std::vector<std::string> Listings::records(std::string_view server, std::string_view source,
                                           std::string_view kind, std::string_view parent,
                                           bool ascending) {
  std::vector<std::string> bodies;
  eachRecord(server, source, kind, parent, ascending, 0,
             [&](std::string_view body, bool) { bodies.emplace_back(body); });
  return bodies;
}

void Listings::eachRecord(std::string_view server, std::string_view source, std::string_view kind,
                          std::string_view parent, bool ascending, int64_t form,
                          const std::function<void(std::string_view body, bool in_form)>& fn) {
  Shown seen = shown();
  const char* dir = ascending ? "ASC" : "DESC";
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    tx.Query(fmt::format("SELECT body, rowid, touched_at, form FROM records_record WHERE server "
                         "= ? AND source = ? AND kind = ? AND parent = ? ORDER BY sort {0}, key "
                         "{0}",
                         dir),
             {server, source, kind, parent}, [&](const Row& r) {
               fn(r.View(0), form != 0 && r.Int64(3) == form);
               seen.add(r.Int64(1), r.Int64(2));
             });
  });
  sweep_.touch(seen.rowids);
}

Page Listings::page(std::string_view server, std::string_view source, std::string_view kind,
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
  sweep_.touch(seen.rowids);
  return out;
}

std::optional<At> Listings::atCursor(const std::optional<std::string>& cursor) {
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

Window Listings::pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                        std::optional<int64_t> before) {
  Window w;
  w.latest = latest.value_or(false);
  w.limit = w.latest ? 200 : 10000;
  w.limit = LimitOf(limit, w.limit);
  if (before && *before < 0) throw fail::RecordsBeforeMustNotNegative();
  w.before = before.value_or(0);
  return w;
}

void Listings::windowed(const Window& w, int64_t after, std::string& sql, std::vector<Arg>& args) {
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
}

std::vector<std::string> Listings::pagedRecords(std::string_view server, std::string_view source,
                                                std::string_view kind, std::string_view parent,
                                                const Window& w, int64_t after) {
  std::vector<std::string> bodies;
  eachPaged(server, source, kind, parent, w, after, 0,
            [&](std::string_view body, bool) { bodies.emplace_back(body); });
  return bodies;
}

void Listings::eachPaged(std::string_view server, std::string_view source, std::string_view kind,
                         std::string_view parent, const Window& w, int64_t after, int64_t form,
                         const std::function<void(std::string_view body, bool in_form)>& fn) {
  Shown seen = shown();
  std::string sql =
      "SELECT body, rowid, touched_at, form FROM records_record WHERE server = ? AND source = ? "
      "AND kind = ? AND parent = ? AND ";
  std::vector<Arg> args{server, source, kind, parent};
  windowed(w, after, sql, args);
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    tx.QueryList(sql, args, [&](const Row& r) {
      fn(r.View(0), form != 0 && r.Int64(3) == form);
      seen.add(r.Int64(1), r.Int64(2));
    });
  });
  sweep_.touch(seen.rowids);
}

std::vector<api::SyncedOrg> Listings::copiedOrgs(std::string_view server) {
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

std::optional<std::string> Listings::orgID(std::string_view server, std::string_view slug) {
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

std::optional<base::Time> Listings::syncedAt(std::string_view server, std::string_view source) {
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

bool Listings::answer(std::string_view server, std::string_view source, const CopyChange& change) {
  if (!opt_.Sync) return false;
  bool applied = false;
  try {
    st_.Commit([&](Tx& tx) {
      applied = false;
      const int64_t at = Copy::cursor(tx, server, source);
      if (at == 0) return;
      change(tx, at);
      applied = true;
    });
  } catch (const std::exception&) {
    return false;
  }
  if (applied) counts_.moved();
  return applied;
}

void Listings::through(std::string_view server, const CopyChange& change) {
  if (answer(server, "chat", change)) marks_.move(Whole("chats"));
}

}  // namespace quav::records::service
