// What the service's own files share: the request checks every operation applies the same way,
// the reading of a stored answer of the write path and the write of a result record through it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/module/project/service/service.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::project::service::internal {

// Whether s is the prefix followed by exactly 32 lowercase hexadecimal digits.
inline bool HexID(std::string_view s, std::string_view prefix) {
  if (s.size() != prefix.size() + 32 || s.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer) {
  try {
    return api::FromJSON<R>(answer);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("project: stored result unreadable: {}", e.what()),
                      std::current_exception());
  }
}

inline void MarkReplayed(const std::shared_ptr<api::Receipt>& receipt, bool replayed) {
  if (replayed && receipt) receipt->Outcome = api::WriteOutcome::REPLAYED;
}

// A listing's limit: kLimitDefault when absent, refused outside 1 to kLimitMax.
inline int32_t Limit(const std::optional<int32_t>& limit) {
  if (!limit) return kLimitDefault;
  if (*limit < 1 || *limit > kLimitMax) throw fail::ProjectLimitOutOfRange(kLimitMax);
  return *limit;
}

// The expected version of a write: none for none, else a positive decimal integer.
inline std::optional<uint64_t> Expected(const std::optional<std::string>& text) {
  return hostcontract::ParseVersion(text);
}

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The description of a project or subject as it is kept: refused when too long; none for none
// and for one that is empty or blank (which clears a stored one); otherwise exactly as given.
inline std::optional<std::string> Description(const std::optional<std::string>& description) {
  CheckDesc(description);
  if (!description || base::TrimUnicodeSpace(*description).empty()) return std::nullopt;
  return description;
}

}  // namespace quav::project::service::internal

namespace quav::project::service {

template <class R, class F>
R Service::written(std::string_view op, const std::string& command_id,
                   const std::string& request_json, F&& make) {
  std::string answer;
  const bool replayed = writePersonal(
      op, command_id, request_json,
      [&](store::Tx& tx, base::Time at) { return api::ToJSON(make(tx, at)); }, answer);
  R out = internal::Stored<R>(answer);
  internal::MarkReplayed(out.Receipt, replayed);
  return out;
}

}  // namespace quav::project::service
