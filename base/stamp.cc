#include "base/stamp.h"

#include <cstring>

namespace quav::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;
constexpr int64_t kSecondsPerDay = 86400;

// "00" to "99", two characters each.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void pair(char* at, int64_t v) { std::memcpy(at, kPairs + 2 * v, 2); }

}  // namespace

std::string MilliStamps::operator()(Time t) {
  // Floored, so that a time before 1970 falls in the second and the day it belongs to.
  const int64_t n = t.time_since_epoch().count();
  int64_t secs = n / kNanosPerSecond;
  int64_t nanos = n % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  if (days != day_) {
    // The proleptic Gregorian date of a day count from 1970-01-01, in eras of 400 years counted
    // from 0000-03-01 so that the leap day ends a year.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // A Time's years have four digits.
    pair(date_, year / 100);
    pair(date_ + 2, year % 100);
    date_[4] = '-';
    pair(date_ + 5, month);
    date_[7] = '-';
    pair(date_ + 8, day);
    day_ = days;
  }
  const int64_t milli = nanos / (1000 * 1000);
  char buf[24];
  std::memcpy(buf, date_, sizeof date_);
  buf[10] = 'T';
  pair(buf + 11, sod / 3600);
  buf[13] = ':';
  pair(buf + 14, sod / 60 % 60);
  buf[16] = ':';
  pair(buf + 17, sod % 60);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + milli / 100);
  pair(buf + 21, milli % 100);
  buf[23] = 'Z';
  return std::string(buf, sizeof buf);
}

}  // namespace quav::base
