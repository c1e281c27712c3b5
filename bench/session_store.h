// The owner's session store as the benchmarks open it: a real file in a fresh folder, migrated.
#pragma once

#include <memory>
#include <string>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "base/duration.h"

namespace quav::bench {

inline std::unique_ptr<store::Store> OpenSessionStore(const std::string& dir) {
  store::Options o;
  o.Dir = dir;
  o.BusyTimeout = 5 * base::kSecond;
  o.ReceiptRetention = 24 * base::kHour;
  std::unique_ptr<store::Store> st = store::Open(o);
  st->Migrate(dbschema::session::kService, dbschema::session::Steps());
  return st;
}

}  // namespace quav::bench
