// Touch stamps and the cache sweep. The copy is a cache: a chat that was neither written by its
// feed nor shown to a user interface for longer than records.cache_keep goes once a day, with
// its messages and topics, and the lists it left thinner are marked swept, so that they are read
// from the server from then on.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/sweep_part.h"
#include "base/duration.h"

namespace quav::records::service {
namespace {

using store::Row;
using store::Tx;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kRootsAtOnce = 1000;
constexpr int64_t kRecordsATransaction = 1000;
const base::Duration kSweepEvery = 24 * base::kHour;

struct Root {
  std::string server;
  std::string kind;
  std::string key;
  std::string parent;
};

// The chats untouched since the cutoff none of whose messages or topics was touched since, on
// any server, oldest first.
std::vector<Root> oldRoots(store::Store& st, int64_t cutoff) {
  std::vector<Root> roots;
  st.Read([&](Tx& tx) {
    tx.Query(
        "SELECT r.server, r.kind, r.key, r.parent FROM records_record r\n"
        "WHERE r.touched_at < ? AND r.source = 'chat' AND r.kind = 'chat'\n"
        "  AND NOT EXISTS (SELECT 1 FROM records_record c WHERE c.server = r.server AND c.source "
        "= 'chat'\n"
        "    AND c.kind IN (?, ?) AND c.parent = r.key AND c.touched_at >= ?)\n"
        "ORDER BY r.touched_at LIMIT ?",
        {cutoff, "message", "topic", cutoff, kRootsAtOnce}, [&](const Row& r) {
          roots.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
        });
  });
  return roots;
}

// Deletes one chat with its messages and topics and marks its three lists swept; the rows gone.
int64_t dropRoot(Tx& tx, const Root& root) {
  std::vector<int64_t> rows;
  tx.Query(
      "SELECT rowid FROM records_record WHERE server = ? AND source = 'chat' AND kind = ? AND "
      "key = ?\n"
      "UNION ALL SELECT rowid FROM records_record WHERE server = ? AND source = 'chat' AND kind "
      "IN (?, ?) AND parent = ?",
      {root.server, root.kind, root.key, root.server, "message", "topic", root.key},
      [&](const Row& r) { rows.push_back(r.Int64(0)); });
  for (int64_t rowid : rows) {
    tx.Exec("DELETE FROM records_search WHERE rowid = ?", rowid);
    tx.Exec("DELETE FROM records_record WHERE rowid = ?", rowid);
  }
  const char* kSwept =
      "INSERT INTO records_swept (server, source, kind, parent) VALUES (?, 'chat', ?, ?) ON "
      "CONFLICT DO NOTHING";
  tx.Exec(kSwept, root.server, "chat", root.parent);
  tx.Exec(kSwept, root.server, "message", root.key);
  tx.Exec(kSwept, root.server, "topic", root.key);
  return static_cast<int64_t>(rows.size());
}

}  // namespace

Sweep::Sweep(store::Store& st, const Options& opt, base::TimeSource& clock, RecordCounts& counts)
    : st_(st), opt_(opt), clock_(clock), counts_(counts) {}

int64_t Sweep::nowMs() { return base::UnixMilli(clock_.Now()); }

void Sweep::touch(const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return;
  const int64_t now = nowMs();
  try {
    st_.CommitDerived([&](Tx& tx) {
      for (int64_t rowid : rowids) {
        tx.Exec("UPDATE records_record SET touched_at = ? WHERE rowid = ? AND touched_at < ?", now,
                rowid, now - kDayMs);
      }
    });
  } catch (const std::exception&) {
    // A row whose stamp is lost only looks older to the next sweep.
  }
}

bool Sweep::listSwept(Tx& tx, std::string_view server, std::string_view source,
                      std::string_view kind, std::string_view parent) {
  bool swept = false;
  tx.Query(
      "SELECT 1 FROM records_swept WHERE server = ? AND source = ? AND kind = ? AND parent = ?",
      {server, source, kind, parent}, [&](const Row&) { swept = true; });
  return swept;
}

Swept Sweep::SweepCache(base::Duration keep) {
  Swept out;
  if (keep <= base::Duration::zero()) return out;
  const int64_t cutoff =
      nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(keep).count();
  try {
    if (viewer) out.records += viewer(keep);
    for (;;) {
      const std::vector<Root> roots = oldRoots(st_, cutoff);
      if (roots.empty()) return out;
      // Whole roots a transaction, until one has deleted a thousand records or more.
      size_t next = 0;
      while (next < roots.size()) {
        int64_t batch = 0;
        size_t taken = next;
        st_.Commit([&](Tx& tx) {
          batch = 0;
          taken = next;
          while (taken < roots.size() && batch < kRecordsATransaction) {
            batch += dropRoot(tx, roots[taken++]);
          }
        });
        next = taken;
        out.records += batch;
        counts_.moved();
      }
    }
  } catch (const std::exception&) {
    out.error = std::current_exception();
  }
  return out;
}

void Sweep::RunCacheSweep(const base::Context& ctx) {
  if (!opt_.CacheKeep) return;
  while (!ctx.Cancelled()) {
    base::Duration keep{};
    try {
      keep = opt_.CacheKeep();
    } catch (const std::exception& e) {
      opt_.Log.Warn("cache sweep failed", {base::log::Err("error", e)});
      if (!clock_.SleepFor(ctx, kSweepEvery)) return;
      continue;
    }
    const base::Instant began = clock_.Steady();
    const Swept swept = SweepCache(keep);
    if (swept.error) {
      opt_.Log.Warn("cache sweep failed", {{"error", base::TextOf(swept.error)}});
    } else if (swept.records > 0) {
      const auto took = std::chrono::round<std::chrono::milliseconds>(clock_.Steady() - began);
      opt_.Log.Info("cache sweep", {{"records", swept.records},
                                    {"keep", base::FormatDuration(keep)},
                                    {"took", base::FormatDuration(took)}});
    }
    if (!clock_.SleepFor(ctx, kSweepEvery)) return;
  }
}

}  // namespace quav::records::service
