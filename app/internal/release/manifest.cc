/*
 * Decodes a release manifest and refuses it unless its parts agree with each other. ReadManifest
 * checks the format and version first, then the objects, which the package checks look up, then
 * the packages and last the patches. The rules for paths and links are not written here: each
 * package is recast as a PatchManifest and put through that type's own Check. IsTree compares a
 * tree read from disk with a package.
 */
#include "app/internal/release/manifest.h"

#include <fmt/format.h>

#include "app/internal/release/patch.h"
#include "app/internal/release/version.h"
#include "base/error.h"
#include "base/quote.h"

namespace quav::release {

bool IsSum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper case is refused, so that one content has one spelling, both as a key of Objects and in
    // ObjectName.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsTree(std::string_view package_id, const std::vector<TreeEntry>& entries,
            const ManifestPackage& package) {
  if (TreeID(entries) == package.Tree) return true;
  // For other packages a differing tree id is final: no mode is forgiven.
  if (!package_id.starts_with("windows-")) return false;
  return TreeID(HeldOn(package_id, entries)) == TreeID(HeldOn(package_id, package.Entries));
}

std::string ObjectName(std::string_view sum) {
  return fmt::format("objects/sha256/{}/{}.zst", sum.substr(0, 2), sum);
}

std::string PatchName(std::string_view from, std::string_view to) {
  return fmt::format("patches/{}-{}.patch", from, to);
}

Manifest ReadManifest(std::string_view bytes) {
  Manifest m;
  try {
    m = base::record_json::Decode<Manifest>(bytes, {.fold_names = true, .skip_unknown = true});
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("release: the manifest: {}", e.text()), std::current_exception());
  }
  if (m.Format != 1) {
    throw base::Error(
        fmt::format("release: a manifest of format {}; this quav reads format 1", m.Format));
  }
  if (!Parts(m.Version).ok) {
    throw base::Error(fmt::format("release: the manifest names {}, which is not a version",
                                  base::Quote(m.Version)));
  }
  for (const auto& [sum, size] : m.Objects) {
    if (!IsSum(sum) || size < 1) {
      throw base::Error(
          fmt::format("release: the manifest's object {} of {} bytes", base::Quote(sum), size));
    }
  }
  for (const auto& [id, p] : m.Packages) {
    // The id must be the one PackageID derives from the file name:
    // quav-v1.4.0-linux-amd64-headless under v1.4.0 gives linux-amd64-headless. An empty id is
    // refused whatever PackageID gives.
    if (id.empty() || id != PackageID(p.File, m.Version)) {
      throw base::Error(fmt::format("release: the manifest's package {} is packed in {}",
                                    base::Quote(id), base::Quote(p.File)));
    }
    if (TreeID(p.Entries) != p.Tree) {
      throw base::Error(
          fmt::format("release: the manifest's package {} is not the tree it names", id));
    }
    // An empty Top makes this the patch of a single file, for which Check refuses an entry with a
    // path.
    PatchManifest as_patch{1, "", "", p.Top.empty() ? "file" : "tree", {}};
    for (const TreeEntry& e : p.Entries) {
      if (e.Type == "file" && !m.Objects.contains(e.SHA256)) {
        throw base::Error(fmt::format(
            "release: the manifest's package {} holds {}, whose content is in no object", id,
            e.Path));
      }
      PatchEntry pe;
      // Copies the TreeEntry part alone; Op and Chunks are set below for files, and stay unset for
      // folders and links.
      static_cast<TreeEntry&>(pe) = e;
      if (e.Type == "file") {
        // The chunks of a new file: ChunksOf(size, 0), which passes exactly when one chunk of the
        // whole size does. One chunk stands for them, so that a size claimed in the trillions
        // costs no memory.
        pe.Op = "new";
        // An empty file gets no chunk.
        if (e.Size > 0) pe.Chunks.push_back(PatchChunk{.Size = e.Size});
      }
      as_patch.Entries.push_back(std::move(pe));
    }
    try {
      as_patch.Check(kNoLimit);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("release: the manifest's package {}: {}", id, e.text()),
                        std::current_exception());
    }
  }
  for (const ContentPatch& p : m.Patches) {
    if (!IsSum(p.From) || !IsSum(p.To) || p.From == p.To || p.Size < 1) {
      throw base::Error(fmt::format("release: the manifest's patch from {} to {}",
                                    base::Quote(p.From), base::Quote(p.To)));
    }
  }
  return m;
}

}  // namespace quav::release
