// The pause before a failed loop's next try: doubling from a first pause up to a ceiling, scaled
// by one random factor per process (so that many hosts restarted together do not retry in step),
// giving way to a delay the other side asked for. A plain value that one loop keeps for itself;
// it takes no lock.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace quav::backoff {

// The factor every Backoff without a positive Share scales by: drawn once per process, in
// [0.5, 1).
double ProcessFactor();

class Backoff {
 public:
  Backoff() = default;
  Backoff(base::Duration first, base::Duration max, double share = 0)
      : First(first), Max(max), Share(share) {}

  // Counts one failure and gives the pause before the next try: a positive hint unchanged,
  // otherwise First doubled once per earlier failure, at most Max, times the factor.
  base::Duration Next(base::Duration hint = base::Duration::zero());
  // After a success.
  void Reset() { fails_ = 0; }
  // Failures counted since the last Reset.
  int64_t Fails() const { return fails_; }

  // The pause after the first failure, before scaling.
  base::Duration First{};
  // The ceiling of the unscaled pause.
  base::Duration Max{};
  // The scaling factor; when not positive, ProcessFactor() is used.
  double Share = 0;

 private:
  int64_t fails_ = 0;
};

// The unscaled pause after `earlier` failures (the failure count before this one): First x
// 2^earlier while that is below Max and earlier is below 30, else Max; never below 0.
base::Duration Unscaled(base::Duration first, base::Duration max, int64_t earlier);

// The pause scaled by the factor, truncated to whole nanoseconds; a product beyond the range of
// a duration is the longest duration.
base::Duration Scale(base::Duration pause, double factor);

}  // namespace quav::backoff
