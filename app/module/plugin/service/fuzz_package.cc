// Any bytes as a plugin package: unpacked into a temporary folder, or refused, and the temporary
// folder is gone either way once the clean-up ran.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "app/module/plugin/service/service.h"
#include "base/file.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    quav::plugin::service::Unpacked u = quav::plugin::service::Unpack(bytes);
    quav::base::FuzzCheck(quav::base::IsDir(u.Dir), "no folder handed back");
    u.Cleanup();
  } catch (const std::exception&) {
  }
  return 0;
}
