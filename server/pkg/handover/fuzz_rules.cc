// libFuzzer target of the hand-over rule reader: any text either reads as a rule list or is
// refused with an Error naming its field, never an exception; a list that reads and passes the
// check writes as a text that reads back to the same text, and deciding any arrival over it
// answers hand or keep.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "server/pkg/handover/handover.h"

namespace {

namespace handover = quav::handover;
using quav::base::FuzzCheck;

// The account holds a setting's value in a request body of at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  handover::Parsed p = handover::ParseRules(text);
  if (p.Err) {
    FuzzCheck(p.Err->Field.rfind("rules", 0) == 0, "a refusal names a field of the rules");
    FuzzCheck(!p.Err->Message.empty(), "a refusal says why");
    return 0;
  }
  const std::string once = handover::FormatRules(p.Rules);
  handover::Parsed back = handover::ParseRules(once);
  FuzzCheck(!back.Err.has_value(), "a written list reads back");
  FuzzCheck(handover::FormatRules(back.Rules) == once, "a written list writes as itself");
  for (const char* kind : handover::kKinds) {
    handover::Arrival a{kind, std::string(text.substr(0, 16)), "", "", "", std::string(text)};
    std::string d = handover::Decide({{kind, "hand"}}, p.Rules, a);
    FuzzCheck(d == "hand" || d == "keep", "a decision is hand or keep");
  }
  return 0;
}
