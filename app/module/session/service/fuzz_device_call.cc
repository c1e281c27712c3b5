// Any bytes as a device call's delivery: read as a call only when they are a call frame of
// bounded size naming an id and a kind, and never a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/module/session/service/device_calls.h"
#include "base/fuzz_testing.h"
#include "server/api/model/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<quav::api::DeviceCallFrame> call =
      quav::session::service::ReadDeviceCall(bytes);
  using quav::base::FuzzCheck;
  if (!call) return 0;
  FuzzCheck(size <= quav::session::service::kDeviceCallMost, "a call over the bound");
  FuzzCheck(!call->ID.empty() && !call->Kind.empty(), "a call without its id or kind");
  return 0;
}
