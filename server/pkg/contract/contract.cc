/*
 * Stamps this side's contract generation on outgoing headers and reads a peer's, with 0 for a
 * value it cannot use.
 */
#include "server/pkg/contract/contract.h"

#include <optional>

#include "base/number.h"
#include "base/utf8.h"

namespace quav::contract {
namespace {}  // namespace

void Set(base::http::Header& header) {
  const std::string value = std::to_string(kGeneration);
  header.Set(kHeader, value);
  header.Set(kLegacyHeader, value);
}

int64_t Of(const base::http::Header& header) {
  std::string value = header.Get(kHeader);
  // Tested before trimming, so "  " stays chosen and yields 0.
  if (value.empty()) value = header.Get(kLegacyHeader);
  std::optional<int64_t> v = base::ParseDecimal<int64_t>(base::TrimUnicodeSpace(value));
  if (!v || *v < 0) return 0;
  return *v;
}

}  // namespace quav::contract
