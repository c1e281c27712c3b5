#include "server/pkg/contract/contract.h"

#include <charconv>
#include <optional>

#include "base/utf8.h"

namespace quav::contract {
namespace {

// An optional sign, then decimal digits, within the signed 64-bit range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  std::string_view number = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace

void Set(base::http::Header& header) {
  const std::string value = std::to_string(kGeneration);
  header.Set(kHeader, value);
  header.Set(kLegacyHeader, value);
}

int64_t Of(const base::http::Header& header) {
  std::string value = header.Get(kHeader);
  if (value.empty()) value = header.Get(kLegacyHeader);
  std::optional<int64_t> v = ParseDecimal(base::TrimUnicodeSpace(value));
  if (!v || *v < 0) return 0;
  return *v;
}

}  // namespace quav::contract
