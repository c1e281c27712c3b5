// libFuzzer target of the package readers: any bytes, as a zip (its central directory read by our
// own reader), as a release's tar.gz or as a tar.gz under a plugin's rules (no top, no links),
// unpack within the budget and inside the top, or fail with a base::Error; nothing is ever made
// outside the folder unpacked into, and under a plugin's rules no link at all.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/internal/release/package.h"
#include "app/internal/release/zipdir.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/temp_dir.h"

namespace {

constexpr int64_t kLimit = 1 << 20;

// The bytes of every regular file below, links not followed; false when something lies outside.
int64_t Bytes(const std::filesystem::path& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// Whether anything below is neither a folder nor a regular file.
bool Odd(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || (!e.is_directory() && !e.is_regular_file())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace release = quav::release;
  using quav::base::FuzzCheck;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    release::ReadZipDirectory(bytes);
  } catch (const quav::base::Error&) {
  }
  static quav::base::TempDir tmp("release_package_fuzz");
  enum Reader { kZip, kTar, kPluginTar };
  for (Reader reader : {kZip, kTar, kPluginTar}) {
    const std::string out = tmp.path() + "/out";
    const std::string folder = out + "/folder";
    std::filesystem::create_directories(folder);
    try {
      switch (reader) {
        case kZip:
          release::UnzipBundle(bytes, folder, "quav", kLimit);
          break;
        case kTar:
          release::UntarBundle(bytes, folder, "quav-desktop", kLimit);
          break;
        case kPluginTar:
          release::UnpackTar(bytes, folder,
                             release::TarRules{.limit = kLimit, .archive_modes = false});
          break;
      }
    } catch (const quav::base::Error&) {
    }
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      FuzzCheck(e.path().filename() == "folder", "an entry landed beside the folder");
    }
    if (reader == kPluginTar) {
      FuzzCheck(!Odd(folder), "a link or another kind of entry was made");
    } else {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        FuzzCheck(e.path().filename() == (reader == kTar ? "quav-desktop" : "quav"),
                  "an entry landed outside the top");
      }
    }
    FuzzCheck(Bytes(folder) <= kLimit, "more bytes unpacked than the budget");
    std::filesystem::permissions(out, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
      if (e.is_directory() && !e.is_symlink()) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
      }
    }
    std::filesystem::remove_all(out);
  }
  return 0;
}
