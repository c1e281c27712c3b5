// libFuzzer target of the query reader: any text (a request target's query is bounded by the
// header's limit) gives, pair by pair, what splitting it at "&" and each pair at its first "="
// and undoing the escapes of each part on its own gives, with the empty pairs, the pairs holding
// ";" and those with a bad escape left out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fuzz_testing.h"
#include "base/url.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The reading spelled out, one pair at a time.
Pairs Reference(std::string_view raw) {
  Pairs out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t amp = raw.find('&', at);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> n = quav::base::Unescape(name, quav::base::Escaping::kQuery);
    std::optional<std::string> v = quav::base::Unescape(value, quav::base::Escaping::kQuery);
    if (n && v) out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const Pairs got = quav::base::ParseQuery(raw);
  quav::base::FuzzCheck(got == Reference(raw), "the pairs differ from the reading spelled out");
  // An unescaped text is never longer than its escaped form, and one with no escape and no "+"
  // is itself.
  for (const auto& [name, value] : got) {
    quav::base::FuzzCheck(name.size() + value.size() < size + 1, "a pair grew");
  }
  if (raw.find_first_of("%+") == std::string_view::npos) {
    quav::base::FuzzCheck(quav::base::Unescape(raw, quav::base::Escaping::kQuery) == raw,
                          "a text with nothing to undo changed");
  }
  return 0;
}
