// Patches between releases: the patch archive that turns one release's content (a single file,
// or a package's whole tree) into a later one's while carrying only what changed, and the making
// and applying of it.
//
// The archive is a plain ustar tar written by our own deterministic writer (owner, group and
// times 0, mode 0644): first "patch.json", the PatchManifest as compact JSON, then one member
// "data/<n>" per chunk holding one Zstandard frame. Files that stay are named and copied from the
// base; new content travels in chunks of 16 MiB, each compressed against a window of the old file
// as a raw-content dictionary (id 0, the reference tool's patch-from form), with the frame's
// content checksum. Every archive passes Check before anything is written; Check also validates
// the package trees of release manifests, described as patches whose files are all new.
//
// ApplyPatch builds the target in a staging folder beside the destination (".quav-patch-<random>")
// through a confined root that follows no link, and renames it into place only when every file
// came out byte for byte as the patch says; failures that show the base is not what the patch was
// made from wrap ErrNotFromInstalled.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/internal/release/tree.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::release {

inline constexpr base::Sentinel ErrNotFromInstalled{
    "release: the patch was not made from what is installed"};

// The chunk grid.
inline constexpr int64_t kChunk = 16 << 20;               // a chunk's length
inline constexpr int64_t kWindowMargin = 8 << 20;         // added on both sides of a window
inline constexpr int64_t kSizeDiffCap = 64 << 20;         // the size difference, at most
inline constexpr int64_t kWholeBaseAllowance = 32 << 20;  // a base this much over 2d is windowed

// The limit the manifest reader checks package trees with: none in practice.
inline constexpr int64_t kNoLimit = int64_t{1} << 62;

// One piece of a made file.
struct PatchChunk {
  std::string Data{};  // the member holding its frame: "data/<n>"
  int64_t Size = 0;    // the bytes it decodes to
  int64_t Lo = 0;      // the base window, [Lo, Hi); 0, 0: no dictionary
  int64_t Hi = 0;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"data", &PatchChunk::Data},
      base::record_json::Member{"size", &PatchChunk::Size},
      base::record_json::Member{"lo", &PatchChunk::Lo, base::record_json::kOmitEmpty},
      base::record_json::Member{"hi", &PatchChunk::Hi, base::record_json::kOmitEmpty},
  };
  bool operator==(const PatchChunk&) const = default;
};

// One item the patch makes: the target tree's entry, and how a file is made.
struct PatchEntry : TreeEntry {
  std::string Op{};    // "new", "keep" or "patch" for a file; "" otherwise
  std::string From{};  // for "keep" and "patch": the base file's path
  std::string Base{};  // for "patch": the SHA-256 the base file must have
  std::vector<PatchChunk> Chunks{};

  template <class V>
  using Of = base::record_json::Member<PatchEntry, V>;
  static constexpr auto kJsonMembers = std::tuple{
      Of<std::string>{"path", &PatchEntry::Path},
      Of<std::string>{"type", &PatchEntry::Type},
      base::record_json::Member<PatchEntry, uint32_t, ModeForm>{"mode", &PatchEntry::Mode, kMode,
                                                                base::record_json::kOmitEmpty},
      Of<int64_t>{"size", &PatchEntry::Size, base::record_json::kOmitEmpty},
      Of<std::string>{"sha256", &PatchEntry::SHA256, base::record_json::kOmitEmpty},
      Of<std::string>{"link", &PatchEntry::Link, base::record_json::kOmitEmpty},
      Of<std::string>{"op", &PatchEntry::Op, base::record_json::kOmitEmpty},
      Of<std::string>{"from", &PatchEntry::From, base::record_json::kOmitEmpty},
      Of<std::string>{"base", &PatchEntry::Base, base::record_json::kOmitEmpty},
      Of<std::vector<PatchChunk>>{"chunks", &PatchEntry::Chunks, base::record_json::kOmitEmpty},
  };
  bool operator==(const PatchEntry&) const = default;
};

// patch.json.
struct PatchManifest {
  int64_t Format = 0;  // 1
  std::string From{};  // the caller's name of the base content
  std::string To{};    // the caller's name of the target content
  std::string Kind{};  // "file" or "tree"
  std::vector<PatchEntry> Entries{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"format", &PatchManifest::Format},
      base::record_json::Member{"from", &PatchManifest::From},
      base::record_json::Member{"to", &PatchManifest::To},
      base::record_json::Member{"kind", &PatchManifest::Kind},
      base::record_json::Member{"entries", &PatchManifest::Entries},
  };

  // The consistency check, by the rules of paths and links of this system, with a limit on the
  // bytes made and on each window.
  void Check(int64_t limit) const;
};

// The chunk grid of a target of `size` bytes made against a base of `base` bytes (0: none); Data
// left empty.
std::vector<PatchChunk> ChunksOf(int64_t size, int64_t base);

// The archive: patch.json, then members["data/0"], members["data/1"], ... .
std::string WritePatch(const std::map<std::string, std::string>& members, int64_t format,
                       std::string_view from, std::string_view to, std::string_view kind,
                       const std::vector<PatchEntry>& entries);

struct ReadPatchResult {
  PatchManifest head;
  std::map<std::string, std::string> members;  // every member after patch.json, by name
};

// Reads an archive; its members are bounded by its own length.
ReadPatchResult ReadPatch(std::string_view archive);

// The patch that turns base into target (two files, or two folders); from and to go into the
// head unchanged.
std::string MakePatch(const std::string& base, const std::string& target, std::string_view from,
                      std::string_view to);

// Checks the archive within limit, then builds its target from base (the base file, or folder)
// into destination, which must not exist; all or nothing. Answers the head it built by: every
// file made was checked, as it was written, against its entry's size and checksum.
PatchManifest ApplyPatch(std::string_view archive, const std::string& base,
                         const std::string& destination, int64_t limit);

// How many chunks MakePatch compresses at once: half the processors this process may run on, 1
// to 4.
int CompressWorkers();

}  // namespace quav::release
