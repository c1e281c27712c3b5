// RFC 3339 stamps for listings that write many: the text FormatRFC3339Milli gives, written at a
// fixed width, with the civil date of the last day written kept so that rows sharing a day
// compute it once.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/time.h"

namespace quav::base {

// Not shared between threads: each keeps its own.
class MilliStamps {
 public:
  // "2026-12-15T03:54:20.123Z": equal to FormatRFC3339Milli(t) for every t.
  std::string operator()(Time t);

 private:
  // No Time falls on this day, so the first stamp computes its date.
  int64_t day_ = std::numeric_limits<int64_t>::min();
  char date_[10] = {};  // "YYYY-MM-DD" of day_
};

}  // namespace quav::base
