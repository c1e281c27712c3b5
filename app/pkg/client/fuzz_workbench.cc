// libFuzzer target of the workbench way in's readers of outside text: the launch address a person
// pastes and the Set-Cookie fields a workbench answers. Any text is read or refused without a
// fault; an address that passes is the strict form and says so again when written back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/pkg/client/error.h"
#include "app/pkg/client/workbench.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<quav::client::LaunchAddress> a;
  try {
    a = quav::client::ParseLaunchAddress(text);
  } catch (const quav::client::Error& e) {
    quav::base::FuzzCheck(e.Status() == 401, "a launch address refused with another status");
  }
  if (a) {
    quav::base::FuzzCheck(a->code.size() == 32, "a code that is not 32 digits");
    quav::base::FuzzCheck(a->host == "127.0.0.1" || a->host == "::1", "a host off loopback");
    // Written back in its plain form, it reads as the same address (a refusal escapes here).
    std::string again = "http://" + a->HostPort() + "/?code=" + a->code;
    quav::client::LaunchAddress b = quav::client::ParseLaunchAddress(again);
    quav::base::FuzzCheck(b.HostPort() == a->HostPort() && b.code == a->code,
                          "an address that does not read back as itself");
  }

  std::optional<quav::client::SetCookie> c = quav::client::ParseSetCookie(text);
  if (c) {
    quav::base::FuzzCheck(!c->name.empty(), "a cookie without a name");
    quav::base::FuzzCheck(c->name.size() + c->value.size() + c->path.size() <= text.size(),
                          "a cookie longer than its field");
  }
  return 0;
}
