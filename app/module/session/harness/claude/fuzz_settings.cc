// libFuzzer target of the settings documents the adapter reads: any uploaded text is either
// refused with the profile import's own refusal or makes one candidate whose built documents are
// JSON again; the model list's reading of the same bytes and the settings written for a profile
// never fail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/settings.h"
#include "base/fuzz_testing.h"

namespace {

namespace claude = quav::session::harness::claude;
using quav::base::FuzzCheck;

// Every value of a built or written document is one JSON value.
void CheckJSON(const quav::session::harness::JSONValues& doc, std::string_view what) {
  FuzzCheck(claude::jsonMembers(claude::jsonObject(doc), true).has_value(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(claude::kSettingsLimit) + 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  (void)claude::decodeModelSettings(text);

  quav::session::harness::ProfileSource source;
  source.Uploaded = true;
  source.Text = text;
  quav::session::harness::ProfileRead read;
  try {
    read = claude::Adapter().ReadProfiles({}, source);
  } catch (const claude::ProfileRefusal&) {
    return 0;
  }
  FuzzCheck(read.Origin == "uploaded" && read.Candidates.size() == 1, "not one uploaded candidate");
  const quav::session::harness::ProfileCandidate& c = read.Candidates[0];
  CheckJSON(c.Build(true, {"apiKeyHelper"}).Settings, "a built document that is not JSON");
  CheckJSON(c.Build(false, {}).Settings, "a built document without the key that is not JSON");

  std::optional<quav::session::harness::JSONValues> doc = claude::jsonMembers(text, false);
  FuzzCheck(doc.has_value(), "a candidate of no document");
  CheckJSON(claude::ProfileSettings(*doc, {{"ANTHROPIC_MODEL", "m"}}),
            "written profile settings that are not JSON");
  return 0;
}
