// Release plans: how to put one package of a release together here with as little download as
// possible. Each distinct content of the package's tree is copied from a local file that has it,
// made by a downloaded patch from a local file, or unpacked from its downloaded object. Run does
// the steps in a hidden work folder beside the destination, checks every content and the whole
// tree against the manifest, and only then moves the tree into place: a version folder holds the
// whole checked tree or does not exist.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/release/install.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/sign.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::release {

// Wraps every failure to fetch an object or a patch.
inline constexpr base::Sentinel ErrNotDownloaded{"release: not downloaded"};
// A patch or an object made another content, or the tree put together is not the manifest's.
inline constexpr base::Sentinel ErrNotContent{"release: not the content the manifest names"};

struct Step {
  std::string Op{};    // "copy", "object" or "patch"
  std::string Sum{};   // the content the step makes
  std::string From{};  // the local file copied, or patched from; "" for "object"
  std::string Base{};  // for "patch": the checksum the patch starts from
  int64_t Size = 0;    // bytes to download
  int64_t Bytes = 0;   // size of the content made
};

// Download progress of a whole run: bytes so far, bytes in all.
using RunProgressFn = std::function<void(int64_t done, int64_t total)>;

struct Plan {
  std::string Version{};
  std::string Package{};
  ManifestPackage Tree{};
  std::vector<Step> Steps{};  // one per distinct file content, in the order of the tree's entries
  int64_t Download = 0;       // the steps' Size summed
  int64_t Copied = 0;         // "copy" steps

  // Puts the package together at destination, which must not exist; limit bounds every content
  // made. A cancelled context stops it before the next step and is thrown unchanged.
  void Run(const base::Context& ctx, const FetchFn& fetch, const std::string& destination,
           int64_t limit, const RunProgressFn& progress = nullptr) const;
};

// The plan for a package from the local contents (checksum -> file) and a checked manifest.
Plan MakePlan(std::string_view package_id, const std::map<std::string, std::string>& have,
              const Manifest& manifest);

// The report of an update by this plan, before its switch; millis from the run's start to the
// end of the self-test.
Report ReportOf(const Plan& plan, int64_t millis);

// The failure class of an update's error: "space", "self_test", "check", "download" or "other".
std::string FailureOf(const std::exception_ptr& error);

}  // namespace quav::release
