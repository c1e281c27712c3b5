// libFuzzer target of the reader of the process-group ledgers the next host reads: any bytes
// either give no ledger or one whose groups all have an id above 1 (a kill of group 0 or 1 would
// reach the sweeping host's own group, or every process), within the bounds, and that writes
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/internal/platform/groups.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quav::base::FuzzCheck;
  namespace platform = quav::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<platform::Ledger> ledger = platform::ParseLedger(text);
  if (!ledger) return 0;
  FuzzCheck(ledger->groups.size() <= platform::kMaxLedgerGroups, "more groups than the bound");
  for (const platform::LedgerGroup& g : ledger->groups) {
    FuzzCheck(g.group > 1, "a group id of 0 or 1 was taken");
  }
  FuzzCheck(platform::FormatLedger(*ledger) == text, "the ledger does not write back the same");
  return 0;
}
