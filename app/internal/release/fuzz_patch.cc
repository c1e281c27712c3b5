// libFuzzer target of the patch reader and its check: any bytes either fail with a base::Error or
// give a head whose members are each within the archive's length, and whose check passes or
// fails with a base::Error; a head that passes writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/internal/release/frame.h"
#include "app/internal/release/patch.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace release = quav::release;
  using quav::base::FuzzCheck;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A frame decoded against a small window, within a bound of output.
  try {
    release::DecodeFrame(bytes, size > 16 ? bytes.substr(0, 16) : "", 1 << 16,
                         [](std::string_view) {});
  } catch (const quav::base::Error&) {
  }
  release::ReadPatchResult r;
  try {
    r = release::ReadPatch(bytes);
  } catch (const quav::base::Error&) {
    return 0;
  }
  for (const auto& [name, member] : r.members) {
    FuzzCheck(member.size() <= size, "a member larger than the archive");
  }
  try {
    r.head.Check(int64_t{1} << 30);
  } catch (const quav::base::Error&) {
    return 0;
  }
  std::string again = release::WritePatch(r.members, r.head.Format, r.head.From, r.head.To,
                                          r.head.Kind, r.head.Entries);
  release::ReadPatchResult back = release::ReadPatch(again);
  FuzzCheck(back.head.Entries == r.head.Entries, "the head does not read back the same");
  return 0;
}
