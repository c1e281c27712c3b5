// The release manifest, manifest.json: what one release is made of (its version, each package
// by id with its file, top folder, tree and tree id, the content objects by checksum with their
// sizes, the earlier releases it was made against and the content patches offered), read and
// checked by ReadManifest.
//
// In a release folder and in the release index, objects live at objects/sha256/AB/SUM.zst (SUM
// the content's SHA-256, AB its first two digits) and patches at patches/FROM-TO.patch; the
// index holds <version>/manifest.json for every release beside its signature.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/internal/release/tree.h"
#include "base/record_json.h"

namespace quav::release {

struct ManifestPackage {
  std::string File{};                // the package file in the release folder
  std::string Top{};                 // the folder it unpacks to; "" for a one-file package
  std::string Tree{};                // the tree id of Entries
  std::vector<TreeEntry> Entries{};  // sorted by path; a Windows package's with HeldOn's modes

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"file", &ManifestPackage::File},
      base::record_json::Member{"top", &ManifestPackage::Top, base::record_json::kOmitEmpty},
      base::record_json::Member{"tree", &ManifestPackage::Tree},
      base::record_json::Member{"entries", &ManifestPackage::Entries},
  };
};

struct ContentPatch {
  std::string From{};  // the checksum of the content it starts from
  std::string To{};    // the checksum of the content it makes
  int64_t Size = 0;    // of the patch file

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"from", &ContentPatch::From},
      base::record_json::Member{"to", &ContentPatch::To},
      base::record_json::Member{"size", &ContentPatch::Size},
  };
};

struct Manifest {
  int64_t Format = 0;  // 1
  std::string Version{};
  std::map<std::string, ManifestPackage> Packages{};
  std::map<std::string, int64_t> Objects{};  // content checksum -> size of its object
  std::vector<std::string> From{};           // earlier releases, oldest first
  std::vector<ContentPatch> Patches{};       // sorted by To, then From

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"format", &Manifest::Format},
      base::record_json::Member{"version", &Manifest::Version},
      base::record_json::Member{"packages", &Manifest::Packages},
      base::record_json::Member{"objects", &Manifest::Objects},
      base::record_json::Member{"from", &Manifest::From, base::record_json::kOmitEmpty},
      base::record_json::Member{"patches", &Manifest::Patches, base::record_json::kOmitEmpty},
  };
};

// The largest manifest a client reads.
inline constexpr int64_t kManifestMax = 16 << 20;

// Reads and checks a manifest (ordinary JSON: names matched without regard to case, unknown ones
// passed over); throws the first failing check's "release: ..." failure.
Manifest ReadManifest(std::string_view bytes);

// Whether a text is a content checksum: 64 hex digits, none upper case.
bool IsSum(std::string_view text);

// Whether entries read from disk are the tree the manifest's package names; for a Windows
// package, the modes of both sides are compared as Windows reads them back (HeldOn).
bool IsTree(std::string_view package_id, const std::vector<TreeEntry>& entries,
            const ManifestPackage& package);

// The index's names of an object and of a patch.
std::string ObjectName(std::string_view sum);
std::string PatchName(std::string_view from, std::string_view to);

}  // namespace quav::release
