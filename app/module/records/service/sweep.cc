// Touch stamps and the cache sweep. The copy is a cache: a chat that was neither written by its
// feed nor shown to a user interface for longer than records.cache_keep goes once a day, with
// its messages and topics, and the lists it left thinner are marked swept, so that they are read
// from the server from then on.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/sweep_part.h"
#include "base/duration.h"

namespace quav::records::service {
namespace {

using store::Tx;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kRootsAtOnce = 1000;
constexpr int64_t kRecordsATransaction = 1000;
const base::Duration kSweepEvery = 24 * base::kHour;

// The chats untouched since the cutoff none of whose messages or topics was touched since, on
// any server, oldest first.
std::vector<dal::Root> oldRoots(store::Store& st, int64_t cutoff) {
  std::vector<dal::Root> roots;
  st.Read([&](Tx& tx) { roots = dal::OldRoots(tx, cutoff, kRootsAtOnce); });
  return roots;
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
      for (int64_t rowid : rowids) dal::Touch(tx, rowid, now, now - kDayMs);
    });
  } catch (const std::exception&) {
    // A row whose stamp is lost only looks older to the next sweep.
  }
}

Swept Sweep::SweepCache(base::Duration keep) {
  Swept out;
  if (keep <= base::Duration::zero()) return out;
  const int64_t cutoff =
      nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(keep).count();
  try {
    if (viewer) out.records += viewer(keep);
    for (;;) {
      const std::vector<dal::Root> roots = oldRoots(st_, cutoff);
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
            batch += dal::DropRoot(tx, roots[taken++]);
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
