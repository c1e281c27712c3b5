// Touch stamps and the cache sweep (sweep.cc). The copy is a cache: every record carries when it
// was last written by its feed or shown to a user interface (touched_at); the listings
// (listings_part.h) stamp what they show at most once a day (touch). Once a day on a resident host
// the sweep drops the chats nobody touched for longer than records.cache_keep, with their messages
// and topics, and marks the lists they left thinner swept (dal::Swept), so that those are read
// from the server from then on. The part also holds the service's millisecond clock (nowMs).
//
// Locks: none of its own. Each batch of the sweep and each stamp is a store transaction of its
// own; after a batch commits the record counts are marked stale (counts.h, a leaf).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "app/module/records/service/counts.h"
#include "app/module/records/service/options.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::records::service {

// What a day's sweep dropped, and the failure that ended it early, if any.
struct Swept {
  int64_t records = 0;
  std::exception_ptr error;
};

class Sweep {
 public:
  Sweep(store::Store& st, const Options& opt, base::TimeSource& clock, RecordCounts& counts);
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // The service's clock in Unix milliseconds.
  int64_t nowMs();
  // Stamps the rows as shown, each at most once a day; a failure is ignored.
  void touch(const std::vector<int64_t>& rowids);
  // Drops the chats nobody touched within keep, with their messages and topics.
  Swept SweepCache(base::Duration keep);
  // The sweep's first step: drops the viewer copies untouched for keep and gives the rows
  // deleted, or throws; none sweeps no viewer copy.
  std::function<int64_t(base::Duration keep)> viewer;
  // The daily sweep with the keep Options::CacheKeep reads at each, from now until the context
  // ends; at once without a CacheKeep.
  void RunCacheSweep(const base::Context& ctx);

 private:
  store::Store& st_;
  const Options& opt_;
  base::TimeSource& clock_;
  RecordCounts& counts_;
};

}  // namespace quav::records::service
