// Any scope and folder text as the place of a device note: refused, or a clean absolute path
// that is its own place again (no empty, "." or ".." element, no trailing slash but the root's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/memory/service/service.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

namespace {

// A folder is at most 4096 code points; a little more exercises the bound.
constexpr size_t kMaxInput = 5 * 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace service = quav::memory::service;
  if (size == 0 || size > kMaxInput) return 0;
  const int64_t scope = data[0] % 4;
  const std::string_view workdir(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string place;
  try {
    place = service::DevicePlace(scope, workdir);
  } catch (const quav::fail::Error&) {
    return 0;
  }
  if (scope == 1) {
    quav::base::FuzzCheck(place.empty(), "a device place names a folder");
    return 0;
  }
  quav::base::FuzzCheck(scope == 2, "another scope was taken");
  quav::base::FuzzCheck(!place.empty() && place[0] == '/', "a folder's place is not absolute");
  quav::base::FuzzCheck(place == "/" || place.back() != '/', "a trailing slash is left");
  const std::string padded = place == "/" ? place : place + "/";
  for (const char* bad : {"//", "/./", "/../"}) {
    quav::base::FuzzCheck(padded.find(bad) == std::string::npos, "an element is left uncleaned");
  }
  quav::base::FuzzCheck(service::DevicePlace(2, place) == place, "a place is not its own place");
  return 0;
}
