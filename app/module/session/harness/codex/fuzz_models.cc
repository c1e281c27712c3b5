// libFuzzer target of the model list's reading of config.toml and of the overlay of a profile's
// keys: the bytes before the first NUL are the document, those after it the JSON text of one key's
// value. Nothing throws but the overlay's refusal of a document that does not read, and what the
// overlay writes reads again and writes back the same.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/run.h"
#include "base/fuzz_testing.h"

namespace {

namespace codex = quav::session::harness::codex;
using quav::base::FuzzCheck;

// config.toml is read up to 1 MiB.
constexpr size_t kMaxInput = (1 << 20) + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view document = input.substr(0, nul);
  const std::string value = nul == std::string_view::npos ? "" : std::string(input.substr(nul + 1));

  const std::optional<codex::modelConfig> cfg = codex::readModelConfig(document);
  std::string merged;
  try {
    merged = codex::overlaid(document, {{"model", R"("m")"},
                                        {"model_providers.p.base_url", R"("http://h")"},
                                        {"model_providers.p.query_params", value},
                                        {"profiles.work.model", value}});
  } catch (const std::exception&) {
    FuzzCheck(!cfg.has_value(), "a configuration that reads but cannot be overlaid");
    return 0;
  }
  std::string again;
  try {
    again = codex::overlaid(merged, {});
  } catch (const std::exception&) {
    quav::base::FuzzFail("an overlaid document that does not read");
  }
  FuzzCheck(again == merged, "an overlaid document that does not write back the same");
  (void)codex::readModelConfig(merged);
  return 0;
}
