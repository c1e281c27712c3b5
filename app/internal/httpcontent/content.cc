/*
 * Answers an HTTP request for one piece of content, from a file descriptor or from memory,
 * honouring conditional headers and a byte range. ServeContent and ServeBytes wrap their data in a
 * Source and hand it to Serve, which checks the conditions, then the range, then writes the
 * headers and lets Copy send the body. Times are compared in whole seconds, and a modification
 * time equal to the clock's epoch counts as unknown. Copy reports trouble by throwing, when the
 * status has already been written.
 */
#include "app/internal/httpcontent/content.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/number.h"

namespace quav::httpcontent {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// HTTP dates carry no fractions, so a file changed at 10.7 s must equal the 10 s its own
// Last-Modified gave. Flooring also agrees with FormatHTTPDate for times before 1970, where
// truncating would round up.
int64_t Seconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// With an unknown time no Last-Modified is sent, the two date conditions have no say, and If-Range
// fails.
bool Known(base::Time t) { return t.time_since_epoch().count() != 0; }

// Digits of exactly n characters at s[*at], moved past.
std::optional<int> Digits(std::string_view s, size_t* at, size_t n) {
  if (*at + n > s.size()) return std::nullopt;
  std::optional<int> v = base::ParseDecimal<int>(s.substr(*at, n));
  // A sign must not pass for one of the n digits: "+6" is no two-digit day. On failure the
  // position stays where it was.
  if (!v || s[*at] == '+' || s[*at] == '-') return std::nullopt;
  *at += n;
  return v;
}

// Moves the position only on a match, so a caller can try one literal after another from the same
// place, as Month does. The position must not be past the end, where substr throws.
bool Lit(std::string_view s, size_t* at, std::string_view lit) {
  if (s.substr(*at, lit.size()) != lit) return false;
  *at += lit.size();
  return true;
}

// Counts from 0 for January; Civil adds the one back.
std::optional<int> Month(std::string_view s, size_t* at) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (Lit(s, at, kMonths[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "hh:mm:ss" into seconds of the day.
std::optional<int> Clock(std::string_view s, size_t* at) {
  auto h = Digits(s, at, 2);
  if (!h || !Lit(s, at, ":")) return std::nullopt;
  auto m = Digits(s, at, 2);
  if (!m || !Lit(s, at, ":")) return std::nullopt;
  auto sec = Digits(s, at, 2);
  // A second of 60 is let through for leap seconds: "23:59:60" gives 82800 + 3540 + 60 = 86400,
  // which Civil carries into midnight of the next day.
  if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

std::optional<base::Time> Civil(int year, int month, int day, int secs) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month + 1), std::chrono::day(day)};
  // Digits and Clock check only the shape, so a day such as 31 February or day 00 is refused here.
  if (!ymd.ok()) return std::nullopt;
  // A date's years (0 to 9999) reach past what a nanosecond time holds (1677 to 2262): one
  // outside is taken as the nearest whole second inside, which compares with any file's time as
  // the date itself would.
  constexpr sys_seconds kFirst = ceil<seconds>(base::Time::min());
  constexpr sys_seconds kLast = floor<seconds>(base::Time::max());
  sys_seconds at = sys_days(ymd) + seconds(secs);
  return base::Time(std::clamp(at, kFirst, kLast));
}

// kNone means the condition has no say, because its header is missing or cannot be applied; Serve
// then goes on to the next check. kFalse is what stops the request or drops its range.
enum class Cond { kNone, kTrue, kFalse };

bool Space(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// A list of entity tags matches this file only by "*": the file has no tag of its own.
bool TagsHoldStar(std::string_view list) {
  size_t start = 0;
  // An empty list still gets one pass, finds an empty item and ends as no match.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item == "*") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Presence decides, not the value: a list of named tags, or an empty header, is a failed condition
// and leads to 412.
Cond IfMatch(const base::http::Request& r) {
  if (!r.header.Has("If-Match")) return Cond::kNone;
  return TagsHoldStar(r.header.Get("If-Match")) ? Cond::kTrue : Cond::kFalse;
}

Cond IfUnmodifiedSince(const base::http::Request& r, base::Time mod) {
  std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || !Known(mod)) return Cond::kNone;
  std::optional<base::Time> t = ParseHTTPDate(v);
  // An unreadable date is ignored, so the request goes on as if the header had not been sent.
  if (!t) return Cond::kNone;
  return Seconds(mod) <= Seconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(const base::http::Request& r) {
  if (!r.header.Has("If-None-Match")) return Cond::kNone;
  // The sense is the reverse of If-Match: "*" asks that nothing exist, and the content does, so it
  // fails. Named tags cannot match and let the request through.
  return TagsHoldStar(r.header.Get("If-None-Match")) ? Cond::kFalse : Cond::kTrue;
}

bool Reads(const base::http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond IfModifiedSince(const base::http::Request& r, base::Time mod) {
  if (!Reads(r)) return Cond::kNone;
  std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || !Known(mod)) return Cond::kNone;
  std::optional<base::Time> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // False means unchanged since the client's date, which Serve turns into a 304. A client date
  // later than the modification time counts as unchanged too.
  return Seconds(mod) <= Seconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// Whether the Range still holds: If-Range names this file's date exactly (an entity tag never
// matches, the file having none).
Cond IfRange(const base::http::Request& r, base::Time mod) {
  if (!Reads(r) || !r.header.Has("If-Range")) return Cond::kNone;
  std::string v = r.header.Get("If-Range");
  if (v.starts_with('"') || v.starts_with("W/")) return Cond::kFalse;
  std::optional<base::Time> t = ParseHTTPDate(v);
  // Here an unreadable date or an unknown time is a failure rather than no say: the client then
  // gets the whole content instead of a part that may not fit what it holds.
  if (!t || !Known(mod)) return Cond::kFalse;
  return Seconds(mod) == Seconds(*t) ? Cond::kTrue : Cond::kFalse;
}

void NotModified(base::http::ResponseWriter& w) {
  // A 304 has no body, so headers the caller may have set to describe one are taken out before the
  // status is written.
  w.Headers().Del("Content-Type");
  w.Headers().Del("Content-Length");
  w.WriteHeader(304);
}

void Unsatisfiable(base::http::ResponseWriter& w, int64_t size) {
  // The star form names no range and tells the client the real size, so that it can ask again.
  w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
  base::http::WriteError(w, "416 Requested Range Not Satisfiable", 416);
}

// Writes length bytes from the offset; the source gives at most n bytes at an offset, 0 when
// there are none.
using Source = std::function<size_t(char* buf, size_t n, int64_t offset)>;

// Copies length bytes from the offset in pieces of kPieceBytes.
void Copy(base::http::ResponseWriter& w, const base::http::Request& r, const Source& read,
          int64_t offset, int64_t length) {
  std::string piece(static_cast<size_t>(std::min<int64_t>(length, kPieceBytes)), '\0');
  while (length > 0) {
    // Checked before each piece, so a long copy stops soon after the client is gone.
    if (r.context.Done()) throw base::Error("http: the content's caller went away");
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kPieceBytes));
    size_t got = read(piece.data(), want, offset);
    // The Content-Length already promised these bytes, so running out early, as when a file
    // shrinks, cannot end as a normal answer. A read that is merely short is fine: the loop goes
    // on from the new offset.
    if (got == 0) throw base::Error("http: the content was cut short while it was served");
    w.Write(std::string_view(piece.data(), got));
    offset += static_cast<int64_t>(got);
    length -= static_cast<int64_t>(got);
  }
}

void Serve(base::http::ResponseWriter& w, const base::http::Request& r, int64_t size,
           base::Time mod_time, const Source& read);

}  // namespace

// The vector must come in empty, since its being empty at the end is what tells kNoOverlap from
// kOk. After kInvalid it may hold the ranges read before the bad one. A list with nothing in it,
// such as "bytes=,", is kOk with no ranges, and Serve then sends the whole content.
RangeRead ParseRanges(std::string_view s, int64_t size, std::vector<Range>* out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeRead::kInvalid;
  s.remove_prefix(kUnit.size());
  bool no_overlap = false;
  size_t from = 0;
  while (from <= s.size()) {
    size_t comma = s.find(',', from);
    std::string_view ra = Trim(
        s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    // Moved on before the checks below, so that each continue goes to the next item; one past the
    // size ends the loop.
    from = comma == std::string_view::npos ? s.size() + 1 : comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeRead::kInvalid;
    std::string_view first = Trim(ra.substr(0, dash)), last = Trim(ra.substr(dash + 1));
    auto number = [](std::string_view n) -> std::optional<int64_t> {
      // Refusing signs keeps "--5" from being read as a suffix of minus five bytes.
      if (n.empty() || n.front() == '+' || n.front() == '-') return std::nullopt;
      return base::ParseDecimal<int64_t>(n);
    };
    Range r;
    if (first.empty()) {
      std::optional<int64_t> n = number(last);
      if (!n) return RangeRead::kInvalid;
      // A suffix of no bytes selects nothing.
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix counts from the end: of 1000 bytes, "-200" starts at 800 with length 200. One
      // longer than the content is capped to all of it, so the start never goes below 0.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      std::optional<int64_t> a = number(first);
      if (!a) return RangeRead::kInvalid;
      // A range starting past the end is skipped, not refused: of 1000 bytes, "bytes=2000-,0-99"
      // still yields 0-99.
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *a;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        std::optional<int64_t> b = number(last);
        if (!b || *b < r.start) return RangeRead::kInvalid;
        // The last position is inclusive and is cut to the final byte: of 1000 bytes, "990-2000"
        // has length 999 - 990 + 1 = 10. Cutting before adding one also keeps a huge end from
        // overflowing.
        r.length = std::min(*b, size - 1) - r.start + 1;
      }
    }
    out->push_back(r);
  }
  if (out->empty() && no_overlap) return RangeRead::kNoOverlap;
  return RangeRead::kOk;
}

std::string FormatHTTPDate(base::Time t) {
  using namespace std::chrono;
  // Flooring, here and to the day, keeps the time of day from being negative for times before
  // 1970.
  sys_seconds s = floor<seconds>(t);
  sys_days day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(s - day);
  weekday wd(day);
  // The names come from the tables, so the locale has no effect. Weekdays count from 0 for Sunday,
  // as kDays does, but months count from 1, hence the subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Tries three forms in turn. The weekday and the mark after it ("Sun, ", "Sunday, " or "Sun ")
// settle the form, so a mismatch after that is final. The weekday is not checked against the date.
std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  for (size_t d = 0; d < kDays.size(); ++d) {
    size_t at = 0;
    if (!Lit(s, &at, kDays[d]) || !Lit(s, &at, ", ")) continue;
    auto day = Digits(s, &at, 2);
    if (!day || !Lit(s, &at, " ")) return std::nullopt;
    auto month = Month(s, &at);
    if (!month || !Lit(s, &at, " ")) return std::nullopt;
    auto year = Digits(s, &at, 4);
    if (!year || !Lit(s, &at, " ")) return std::nullopt;
    auto secs = Clock(s, &at);
    // The position must have reached the end, so text after the zone makes the date invalid.
    if (!secs || !Lit(s, &at, " GMT") || at != s.size()) return std::nullopt;
    return Civil(*year, *month, *day, *secs);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year read as 19xx or 20xx.
  for (size_t d = 0; d < kLongDays.size(); ++d) {
    size_t at = 0;
    if (!Lit(s, &at, kLongDays[d]) || !Lit(s, &at, ", ")) continue;
    auto day = Digits(s, &at, 2);
    if (!day || !Lit(s, &at, "-")) return std::nullopt;
    auto month = Month(s, &at);
    if (!month || !Lit(s, &at, "-")) return std::nullopt;
    auto year = Digits(s, &at, 2);
    if (!year || !Lit(s, &at, " ")) return std::nullopt;
    auto secs = Clock(s, &at);
    if (!secs || !Lit(s, &at, " GMT") || at != s.size()) return std::nullopt;
    // The split is at 70: "94" becomes 1994, "70" becomes 1970 and "69" becomes 2069.
    return Civil(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, *secs);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  for (size_t d = 0; d < kDays.size(); ++d) {
    size_t at = 0;
    if (!Lit(s, &at, kDays[d]) || !Lit(s, &at, " ")) continue;
    auto month = Month(s, &at);
    if (!month || !Lit(s, &at, " ")) return std::nullopt;
    // The day of the month is padded with a blank: " 6".
    std::string copy(s);
    // Digits wants two digits, so " 6" is turned into "06" in a copy, the view being read-only;
    // "16" is left alone. The rest is read from the copy at the same position.
    if (at < copy.size() && copy[at] == ' ') copy[at] = '0';
    auto day = Digits(copy, &at, 2);
    if (!day || !Lit(copy, &at, " ")) return std::nullopt;
    auto secs = Clock(copy, &at);
    if (!secs || !Lit(copy, &at, " ")) return std::nullopt;
    auto year = Digits(copy, &at, 4);
    if (!year || at != copy.size()) return std::nullopt;
    return Civil(*year, *month, *day, *secs);
  }
  return std::nullopt;
}

namespace {

void Serve(base::http::ResponseWriter& w, const base::http::Request& r, int64_t size,
           base::Time mod_time, const Source& read) {
  const Content c{.size = size, .mod_time = mod_time};
  // Set ahead of the conditions, so that 304 and 412 answers carry the date as well.
  if (Known(c.mod_time)) w.Headers().Set("Last-Modified", FormatHTTPDate(c.mod_time));

  Cond before = IfMatch(r);
  // The date is consulted only when there is no If-Match, which takes precedence.
  if (before == Cond::kNone) before = IfUnmodifiedSince(r, c.mod_time);
  if (before == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  switch (IfNoneMatch(r)) {
    case Cond::kFalse:
      // A reader already has the content and gets a 304; for other methods the failed condition
      // refuses the request.
      if (Reads(r)) {
        NotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::kNone:
      // Reached only without If-None-Match; when that header is present and passes, the date is
      // not looked at.
      if (IfModifiedSince(r, c.mod_time) == Cond::kFalse) {
        NotModified(w);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }

  std::string range = r.header.Get("Range");
  // A failed If-Range does not fail the request: the range is forgotten and the whole content goes
  // out with 200.
  if (!range.empty() && IfRange(r, c.mod_time) == Cond::kFalse) range.clear();

  int status = 200;
  int64_t offset = 0, length = c.size;
  if (!range.empty()) {
    std::vector<Range> ranges;
    switch (ParseRanges(range, c.size, &ranges)) {
      case RangeRead::kInvalid:
      case RangeRead::kNoOverlap:
        Unsatisfiable(w, c.size);
        return;
      case RangeRead::kOk:
        break;
    }
    // One range is served as asked; several get the whole file, which every client that asks
    // for several can take.
    if (ranges.size() == 1) {
      status = 206;
      offset = ranges[0].start;
      length = ranges[0].length;
      // The header names the last byte, not the one after it: offset 800 and length 200 of 1000
      // give "bytes 800-999/1000". ParseRanges yields no empty ranges, so the end is never before
      // the start.
      w.Headers().Set("Content-Range",
                      fmt::format("bytes {}-{}/{}", offset, offset + length - 1, c.size));
    }
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  w.Headers().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, Content-Length included, but no body.
  if (r.method == "HEAD") return;
  Copy(w, r, read, offset, length);
}

}  // namespace

void ServeContent(base::http::ResponseWriter& w, const base::http::Request& r, const Content& c) {
  // Reading at an explicit offset leaves the descriptor's own position alone, so it need not be
  // rewound first. The descriptor must stay open until the call returns.
  Serve(w, r, c.size, c.mod_time, [fd = c.fd](char* buf, size_t n, int64_t offset) -> size_t {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw base::ErrnoError("http: reading the content's file", errno);
      // A 0 at the end of the file goes back as it is, and Copy treats it as content cut short.
      return static_cast<size_t>(got);
    }
  });
}

void ServeBytes(base::http::ResponseWriter& w, const base::http::Request& r, std::string_view bytes,
                base::Time mod_time) {
  Serve(w, r, static_cast<int64_t>(bytes.size()), mod_time,
        [bytes](char* buf, size_t n, int64_t offset) -> size_t {
          // Substr would throw for an offset past the end, but Copy reads only inside the range
          // Serve gave it, which lies within the size.
          std::string_view rest = bytes.substr(static_cast<size_t>(offset));
          size_t got = std::min(n, rest.size());
          std::memcpy(buf, rest.data(), got);
          return got;
        });
}

}  // namespace quav::httpcontent
