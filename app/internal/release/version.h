// Release versions: the one grammar and order of the version texts that channel files,
// manifests, package names and the install record carry ("v1.4.0", "v1.4.0-rc.2",
// "v0.0.100+31e64f91da1e"). All release code compares versions through these functions alone.
//
// A version is "v" MAJOR "." MINOR "." PATCH (decimal, leading zeros allowed, each within a signed
// 64-bit integer), then an optional pre-release brought in by "-" or "." and optional build
// metadata from the first "+", which no comparison looks at. None of these functions fails:
// texts that are not versions pass through Same and Newer too, so callers that need a real
// version ask Parts first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quav::release {

struct VersionParts {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool ok = false;  // whether the text is a version; the numbers are 0 when not
};

// The three numbers of a version text.
VersionParts Parts(std::string_view version);

// Whether two texts name one release: equal byte for byte before their first "+".
bool Same(std::string_view a, std::string_view b);

// Whether a is a later release than b. A text that is not a version counts as 0.0.0; a release
// is newer than its own pre-releases; pre-releases compare by ComparePre.
bool Newer(std::string_view a, std::string_view b);

// The pre-release part ("rc.1" of "v1.2.3-rc.1+b7", "rc1" of "v1.2.3.rc1"), empty when none.
std::string Pre(std::string_view version);

// -1, 0 or 1: the natural order of two pre-release texts, run by run; runs of digits compare as
// numbers and sort before text.
int ComparePre(std::string_view x, std::string_view y);

}  // namespace quav::release
