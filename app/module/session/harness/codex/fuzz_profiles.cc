// libFuzzer target of profile import from uploaded texts: the bytes before the first NUL are
// config.toml, those after it auth.json. Any texts are refused with the import's own refusal or
// give at least one candidate, whose built configuration is TOML that writes back the same and
// whose credential is one JSON string, present only when asked for.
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
namespace harness = quav::session::harness;
using quav::base::FuzzCheck;

// Both texts together stay within what an upload may carry.
constexpr size_t kMaxInput = (2 << 20) + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  harness::ProfileSource source;
  source.Uploaded = true;
  source.Text = std::string(input.substr(0, nul));
  if (nul != std::string_view::npos) source.AuthText = std::string(input.substr(nul + 1));

  harness::ProfileRead read;
  try {
    read = codex::Adapter().ReadProfiles({}, source);
  } catch (const harness::ProfileRefusal& e) {
    FuzzCheck(e.Origin == "uploaded", "a refusal from elsewhere");
    return 0;
  }
  FuzzCheck(read.Origin == "uploaded", "not read from the upload");
  FuzzCheck(!read.Candidates.empty(), "no candidate at all");
  for (const harness::ProfileCandidate& c : read.Candidates) {
    FuzzCheck(c.HasSecret == !c.SecretHint.empty(), "a secret without its hint, or the reverse");
    const harness::ProfileBody body = c.Build(true, {});
    FuzzCheck(body.Settings.empty() && body.Env.empty(), "settings or variables in a body");
    FuzzCheck(body.Auth.size() == (c.HasSecret ? 1u : 0u),
              "a credential not as the candidate says");
    for (const auto& [k, v] : body.Auth) {
      std::optional<codex::Json> value = codex::Parse(v);
      FuzzCheck(k == "OPENAI_API_KEY" && value && value->is_string(),
                "a credential that is not a string");
    }
    FuzzCheck(c.Build(false, {}).Auth.empty(), "a credential taken when it was not asked for");
    if (!body.Config.empty()) {
      std::string again;
      try {
        again = codex::overlaid(body.Config, {});
      } catch (const std::exception&) {
        quav::base::FuzzFail("a built configuration that does not read");
      }
      FuzzCheck(again == body.Config, "a built configuration that does not write back the same");
    }
  }
  return 0;
}
