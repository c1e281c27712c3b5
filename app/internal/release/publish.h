// The publisher's side of a release: MakeManifest turns a folder of release packages (NEXT) into
// a publishable release folder (every package's tree, each distinct content once as a Zstandard
// object named by its checksum, content patches from up to five earlier releases, and
// manifest.json), and CheckManifest verifies such a folder afterwards against its manifest.
//
// Both work in a fresh temporary folder ("quav-release-manifest-*") that is removed whatever the
// outcome. Objects and patches already written into NEXT stay after a failure, and a later run
// takes existing objects by name without reading them; manifest.json is written last, so a
// failed run leaves none or the previous one. Signing the manifest and copying the folder into
// the release index are done outside.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/internal/release/manifest.h"

namespace quav::release {

// A release is made against at most this many earlier ones.
inline constexpr int kMostBases = 5;

// Makes NEXT/manifest.json against the earlier release folders (their packages, manifest.json and
// objects), unpacking nothing past limit bytes a package; writes its progress lines to out.
Manifest MakeManifest(const std::string& next, const std::vector<std::string>& from, int64_t limit,
                      std::ostream& out);

// Checks NEXT's packages, objects and patches against its manifest; the patches are applied to
// the earlier releases given, which must include every release the manifest was made against.
// Throws the first failure.
void CheckManifest(const std::string& next, const std::vector<std::string>& from, int64_t limit,
                   std::ostream& out);

}  // namespace quav::release
