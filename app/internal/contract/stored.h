// The answer a receipted write keeps in the store, read back as the write's result record, fresh
// or replayed: the modules' services answer every write so.
#pragma once

#include <string_view>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::hostcontract {

// Throws "<module>: stored result unreadable: <why>", carrying the failure a catch block holds:
// the one failure of a kept answer that does not read as its result record.
[[noreturn]] void Unreadable(std::string_view module);

// The result record R of the stored answer; on a replay its receipt, when R has one, is marked
// REPLAYED (Receipt makes them APPLIED). An answer that does not read fails as Unreadable says.
template <class R>
R Stored(std::string_view module, std::string_view answer, bool replayed = false) {
  R r;
  try {
    r = api::FromJSON<R>(answer);
  } catch (...) {
    Unreadable(module);
  }
  if constexpr (requires { r.Receipt; }) {
    if (replayed && r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  }
  return r;
}

}  // namespace quav::hostcontract
