/*
 * Reduces a step's text to a checksum and decides from those checksums whether a store's recorded
 * history still matches the given steps. Plan finds the highest recorded step first, refuses one
 * beyond the texts, then walks from step 1 and throws at the first gap or difference.
 */
#include "server/pkg/schemastep/schemastep.h"

#include <fmt/format.h>

#include <map>

#include "base/sha256.h"

namespace quav::schemastep {

std::string Sum(std::string_view step) {
  std::string text;
  text.reserve(step.size());
  for (size_t i = 0; i < step.size(); ++i) {
    // Only a CR directly before an LF is dropped; the LF itself is copied on the next pass.
    if (step[i] == '\r' && i + 1 < step.size() && step[i + 1] == '\n') continue;
    text.push_back(step[i]);
  }
  return base::Sha256Hex(text);
}

PlanResult Plan(const std::vector<Recorded>& recorded, const std::vector<std::string>& steps) {
  std::map<int64_t, const Recorded*> by_version;
  PlanResult plan;
  for (const auto& r : recorded) {
    // The map borrows pointers into recorded, and a version listed twice keeps its last entry.
    by_version[r.Version] = &r;
    if (r.Version > plan.Highest) plan.Highest = r.Version;
  }
  const auto known = static_cast<int64_t>(steps.size());
  // This has to precede the loop: it keeps steps[n - 1] within bounds.
  if (plan.Highest > known) {
    throw base::Error(ErrSchemaNewer,
                      fmt::format("{}: it is at step {}, this binary has {}; run a newer binary, "
                                  "or restore a backup taken before the upgrade",
                                  ErrSchemaNewer.text, plan.Highest, known));
  }
  for (int64_t n = 1; n <= plan.Highest; ++n) {
    auto it = by_version.find(n);
    if (it == by_version.end()) {
      throw base::Error(ErrStepEdited, fmt::format("{}: step {} is not recorded though step {} is",
                                                   ErrStepEdited.text, n, plan.Highest));
    }
    const std::string& ran = it->second->Sum;
    if (ran.empty()) {
      plan.Fill.push_back(n);
      continue;
    }
    const std::string ours = Sum(steps[n - 1]);
    if (ran != ours) {
      throw base::Error(
          ErrStepEdited,
          fmt::format("{}: step {} ran as {}\u2026, this binary's step {} is {}\u2026 (released "
                      "steps are never edited: a change is a new step)",
                      ErrStepEdited.text, n, ran.substr(0, 12), n, ours.substr(0, 12)));
    }
  }
  return plan;
}

}  // namespace quav::schemastep
