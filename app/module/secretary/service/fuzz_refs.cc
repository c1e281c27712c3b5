// libFuzzer target of the object-reference parser: any text gives a reference or none, never an
// exception; a reference's object reads back as itself, and its number is a positive decimal
// without leading zeros. The text's lines as an owns list are taken or refused with a typed
// error, never another failure, and a list taken holds each object once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/prompts.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

namespace {

namespace service = quav::secretary::service;
using quav::base::FuzzCheck;

// References come from a tool call's arguments, which arrive in a message of at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

void Owns(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::vector<service::OwnedObject> got;
  try {
    got = service::ParseOwns(lines);
  } catch (const quav::fail::Error&) {
    return;
  }
  FuzzCheck(got.size() <= service::kMaxOwns, "an owns list is bounded");
  std::set<std::string> seen;
  for (const auto& o : got) FuzzCheck(seen.insert(o.Object).second, "each object once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Owns(text);
  std::optional<service::ObjectRef> ref = service::ParseObjectRef(text);
  if (!ref) return 0;
  FuzzCheck(ref->Kind == "topic" || ref->Kind == "github", "a reference has a known kind");
  std::optional<service::ObjectRef> again = service::ParseObjectRef(ref->Object);
  FuzzCheck(again.has_value() && again->Object == ref->Object, "an object reads as itself");
  const size_t cut = ref->Object.find_last_of(":#");
  FuzzCheck(cut != std::string::npos && cut + 1 < ref->Object.size() && ref->Object[cut + 1] != '0',
            "the number has no leading zero");
  return 0;
}
