// Any text as the server a sign-in names, with and without plain http allowed: refused with one
// of the address's two refusals, or given back as an http or https address without a trailing
// slash that the check gives back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/link/service/service.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quav::base::FuzzCheck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool allow : {false, true}) {
    std::string url;
    try {
      url = quav::link::service::ServerURL(text, allow);
    } catch (const quav::fail::Error& e) {
      FuzzCheck(e.Key() == "link.server_must_http_https_address" ||
                    (!allow && e.Key() == "link.plain_http_off_machine_password"),
                "another refusal");
      continue;
    }
    FuzzCheck(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0, "not http or https");
    FuzzCheck(url.back() != '/', "a trailing slash");
    FuzzCheck(quav::link::service::ServerURL(url, allow) == url, "not given back unchanged");
  }
  return 0;
}
