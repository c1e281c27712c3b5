// What the service's own files share: the request checks every operation applies the same way,
// the reading of a stored answer of the write path and the write of a result record through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "app/module/project/service/service.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::project::service::internal {

using hostcontract::HexID;

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer, bool replayed) {
  return hostcontract::Stored<R>("project", answer, replayed);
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
  return internal::Stored<R>(answer, replayed);
}

}  // namespace quav::project::service
