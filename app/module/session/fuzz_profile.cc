// libFuzzer target of the profile readers, each over the whole input. As a profile's JSON it
// decodes or fails with a base::Error (typed failures derive from it), and a profile that
// decodes encodes as a text that decodes to the same profile and encodes as the same text
// again. As a configuration object it spells TOML lines or fails with a base::Error. As a
// profile's config.toml, with and without an API key, its codex overlay is computed or refused
// with the TOML reader's failure or the overlay's own sentence, both base::Error, and no
// nesting is deep enough to crash it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/codex_overlay.h"
#include "app/module/session/profile.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

namespace {

namespace session = quav::session;
using quav::base::FuzzCheck;
using quav::base::FuzzFail;

// A profile comes in a settings file or a request body; 1 MiB holds any that a person writes.
constexpr size_t kMaxInput = 1 << 20;

void CheckDecode(std::string_view text) {
  session::Profile p;
  try {
    p = session::DecodeProfile(text);
  } catch (const quav::base::Error&) {
    return;
  }
  std::string once = session::EncodeProfile(p);
  session::Profile back;
  try {
    back = session::DecodeProfile(once);
  } catch (const quav::base::Error& e) {
    FuzzFail(std::string("an encoded profile does not decode: ") + e.what());
  }
  FuzzCheck(back == p, "an encoded profile decodes as another profile");
  FuzzCheck(session::EncodeProfile(back) == once, "an encoded profile does not encode as itself");
}

void CheckDottedTOML(std::string_view text) {
  try {
    session::DottedTOML(text);
  } catch (const quav::base::Error&) {
  }
}

void CheckOverlay(std::string_view text, bool with_key) {
  session::Profile p;
  p.Config = std::string(text);
  if (with_key) p.Auth["OPENAI_API_KEY"] = "\"sk-fuzz\"";
  try {
    session::Overlay o = p.CodexOverlay("fuzz.profile");
    if (with_key) FuzzCheck(!o.Env.empty(), "an overlay with an API key sets no variable");
  } catch (const quav::base::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDecode(text);
  CheckDottedTOML(text);
  CheckOverlay(text, false);
  CheckOverlay(text, true);
  return 0;
}
