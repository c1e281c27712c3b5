// Any text as a plugin manifest: it is refused with a plain failure or read into a manifest
// whose name follows the plugin-name rule.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "app/module/plugin/service/service.h"
#include "base/fuzz_testing.h"
#include "server/api/model/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::api::PluginManifest m;
  try {
    m = quav::plugin::service::ParseManifest(text, "/nonexistent", nullptr);
  } catch (const std::exception&) {
    return 0;
  }
  quav::base::FuzzCheck(!m.Name.empty() && m.Name.size() <= 32, "a name outside the rule");
  return 0;
}
