#include "app/internal/backoff/backoff.h"

#include <cstring>
#include <limits>
#include <string>

#include "base/random.h"

namespace quav::backoff {
namespace {

// Doubling stops after this many failures; from then on the pause is the ceiling.
constexpr int64_t kDoublings = 30;

double DrawFactor() {
  std::string bytes = base::RandomBytes(sizeof(uint64_t));
  uint64_t bits = 0;
  std::memcpy(&bits, bytes.data(), sizeof bits);
  // 53 random bits make a uniform fraction in [0, 1) that a double holds exactly.
  double fraction = static_cast<double>(bits >> 11) / static_cast<double>(uint64_t{1} << 53);
  return 0.5 + 0.5 * fraction;
}

}  // namespace

double ProcessFactor() {
  static const double factor = DrawFactor();
  return factor;
}

base::Duration Unscaled(base::Duration first, base::Duration max, int64_t earlier) {
  base::Duration pause = max;
  if (earlier + 1 <= kDoublings) {
    if (first <= base::Duration::zero()) {
      // Any doubling of a pause that is not positive stays so, and is below a positive ceiling.
      if (max > base::Duration::zero()) pause = first;
    } else if (max > base::Duration::zero() && first.count() <= (max.count() - 1) >> earlier) {
      // Compared before multiplying: first x 2^earlier is below max, so it cannot overflow.
      pause = base::Duration(first.count() << earlier);
    }
  }
  if (pause <= base::Duration::zero()) return base::Duration::zero();
  return pause;
}

base::Duration Scale(base::Duration pause, double factor) {
  double scaled = static_cast<double>(pause.count()) * factor;
  // 2^63 is the first double past the range; anything from there on would not convert.
  if (scaled >= 9223372036854775808.0) return base::Duration::max();
  if (scaled <= 0) return base::Duration::zero();
  return base::Duration(static_cast<int64_t>(scaled));
}

base::Duration Backoff::Next(base::Duration hint) {
  int64_t earlier = fails_;
  if (fails_ < std::numeric_limits<int64_t>::max()) ++fails_;
  if (hint > base::Duration::zero()) return hint;
  base::Duration pause = Unscaled(First, Max, earlier);
  if (pause == base::Duration::zero()) return pause;
  return Scale(pause, Share > 0 ? Share : ProcessFactor());
}

}  // namespace quav::backoff
