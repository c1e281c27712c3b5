// What the service's own files share: the request checks every operation applies the same way,
// and the write of a result record through the write path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/module/project/service/service.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::project::service::internal {

using hostcontract::HexID;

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
  const std::string payload = personalPayload(op, request_json);
  const base::Time at = stamp();
  return hostcontract::Receipts(st_, kReceipts).Written<R>(command_id, payload, [&](store::Tx& tx) {
    return make(tx, at);
  });
}

}  // namespace quav::project::service
