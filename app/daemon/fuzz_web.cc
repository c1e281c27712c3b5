// libFuzzer target of the workbench's readers of outside input: web.json, which anyone who can
// write the data folder may have written, and the Cookie fields of a request. Any text gives a
// record or nothing without a fault, and a record that reads writes back as the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/web.h"
#include "base/fuzz_testing.h"
#include "base/http.h"
#include "base/record_json.h"

namespace {

// web.json is read up to 64 KiB; a request's header holds at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::daemon::WebKept kept = quav::daemon::ParseWebKept(text);
  quav::daemon::WebKept back = quav::daemon::ParseWebKept(quav::base::record_json::Encode(kept));
  quav::base::FuzzCheck(
      back.addr == kept.addr && back.base == kept.base && back.token == kept.token,
      "a kept record does not read back as itself");

  quav::base::http::Header h;
  h.Add("Cookie", text);
  std::optional<std::string> v = quav::daemon::RequestCookie(h, "quav_1");
  quav::base::FuzzCheck(!v || v->size() <= text.size(), "a cookie longer than its field");
  return 0;
}
