// The answer a receipted write keeps in the store, read back as the write's result record, fresh
// or replayed: the modules' services answer every write so.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::hostcontract {

// The result record R of the stored answer; on a replay its receipt, when R has one, is marked
// REPLAYED (Receipt makes them APPLIED). An answer that does not read fails "<module>: stored
// result unreadable: <why>".
template <class R>
R Stored(std::string_view module, std::string_view answer, bool replayed = false) {
  R r;
  try {
    r = api::FromJSON<R>(answer);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("{}: stored result unreadable: {}", module, e.what()),
                      std::current_exception());
  }
  if constexpr (requires { r.Receipt; }) {
    if (replayed && r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  }
  return r;
}

}  // namespace quav::hostcontract
