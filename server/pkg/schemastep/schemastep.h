// Schema steps: the checksum of a step's text and the plan check that compares the steps a store
// recorded with this program's. Pure functions; the store runs the steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quav::schemastep {

inline constexpr base::Sentinel ErrSchemaNewer{"schema is newer than this binary"};
inline constexpr base::Sentinel ErrStepEdited{"an applied schema step differs from this binary's"};

// One step as a store recorded it; Sum is empty when the store holds no checksum for it.
struct Recorded {
  int64_t Version = 0;
  std::string Sum;
};

// SHA-256 of the text with every CR LF turned into LF, as 64 lowercase hexadecimal digits. Any
// edit of a step, even of a comment, changes it.
std::string Sum(std::string_view step);

struct PlanResult {
  int64_t Highest = 0;        // the highest recorded step number, 0 for none
  std::vector<int64_t> Fill;  // steps recorded without a checksum, ascending
};

// Checks the recorded steps against this program's step texts. Throws base::Error of kind
// ErrSchemaNewer when a recorded step is beyond the texts, and of kind ErrStepEdited when a step
// below the highest is not recorded or ran from another text.
PlanResult Plan(const std::vector<Recorded>& recorded, const std::vector<std::string>& steps);

}  // namespace quav::schemastep
