#include "app/internal/hostlog/hostlog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::hostlog {

namespace internal {

namespace {

// What the search compares at each place: the needle's first byte there and its last byte k
// places on, a letter's case bit set on both sides.
struct Ends {
  explicit Ends(std::string_view needle)
      : first(static_cast<unsigned char>(needle.front())),
        last(static_cast<unsigned char>(needle.back())),
        first_case(Letter(first) ? 0x20 : 0),
        last_case(Letter(last) ? 0x20 : 0),
        k(needle.size() - 1) {}
  static bool Letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

  unsigned char first, last, first_case, last_case;
  size_t k;
};

bool Whole(std::string_view s, std::string_view needle, size_t at) {
  return at + needle.size() <= s.size() &&
         base::EqualFoldAscii(s.substr(at, needle.size()), needle);
}

// The places from i on, one byte at a time.
size_t Bytewise(std::string_view s, std::string_view needle, const Ends& e, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (const size_t n = s.size(); i < n; ++i) {
    if (p[i] >= 0x80) return i;
    if ((p[i] | e.first_case) == e.first && i + e.k < n && (p[i + e.k] | e.last_case) == e.last &&
        Whole(s, needle, i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)

struct Lanes {
  explicit Lanes(const Ends& e)
      : f(_mm_set1_epi8(static_cast<char>(e.first))),
        l(_mm_set1_epi8(static_cast<char>(e.last))),
        fc(_mm_set1_epi8(static_cast<char>(e.first_case))),
        lc(_mm_set1_epi8(static_cast<char>(e.last_case))) {}
  __m128i f, l, fc, lc;
};

// The bytes at p + i where the needle's ends stand, set in a lane of all ones.
inline __m128i EndsAt(const unsigned char* p, size_t i, size_t k, const Lanes& v) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, v.fc), v.f),
                       _mm_cmpeq_epi8(_mm_or_si128(b, v.lc), v.l));
}

// The first answer among the 16 places from i (i + k + 16 within s), or npos.
inline size_t Block(std::string_view s, std::string_view needle, size_t i, size_t k,
                    const Lanes& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(a));
  unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(EndsAt(p, i, k, v)));
  if (high != 0) hits &= (1u << std::countr_zero(high)) - 1;
  for (; hits != 0; hits &= hits - 1) {
    const size_t at = i + static_cast<size_t>(std::countr_zero(hits));
    if (Whole(s, needle, at)) return at;
  }
  if (high != 0) return i + static_cast<size_t>(std::countr_zero(high));
  return std::string_view::npos;
}

// The 64 places from i, looked at whole by Block only when one of them may answer.
size_t Blocks(std::string_view s, std::string_view needle, size_t i, size_t k, const Lanes& v) {
  for (size_t j = i; j < i + 64; j += 16) {
    if (size_t at = Block(s, needle, j, k, v); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

// Past the wide loop: 16 places at a time while the needle's last byte fits, then bytewise.
size_t Rest(std::string_view s, std::string_view needle, const Ends& e, const Lanes& v, size_t i) {
  for (; i + e.k + 16 <= s.size(); i += 16) {
    if (size_t at = Block(s, needle, i, e.k, v); at != std::string_view::npos) return at;
  }
  return Bytewise(s, needle, e, i);
}

size_t Narrow(std::string_view s, std::string_view needle) {
  const Ends e(needle);
  const Lanes v(e);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (; i + e.k + 64 <= s.size(); i += 64) {
    // A lane's top bit: the needle's ends, or a byte past ASCII.
    __m128i any = _mm_or_si128(_mm_or_si128(EndsAt(p, i, e.k, v), EndsAt(p, i + 16, e.k, v)),
                               _mm_or_si128(EndsAt(p, i + 32, e.k, v), EndsAt(p, i + 48, e.k, v)));
    for (size_t j = i; j < i + 64; j += 16) {
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)));
    }
    if (_mm_movemask_epi8(any) == 0) continue;
    if (size_t at = Blocks(s, needle, i, e.k, v); at != std::string_view::npos) return at;
  }
  return Rest(s, needle, e, v, i);
}

#if defined(__x86_64__)
#define QUAV_HOSTLOG_WIDE 1

__attribute__((target("avx2"))) inline __m256i Load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// As Narrow, 32 places to a comparison where the processor has AVX2.
__attribute__((target("avx2"))) size_t Wide(std::string_view s, std::string_view needle) {
  const Ends e(needle);
  const Lanes v(e);
  const __m256i f = _mm256_set1_epi8(static_cast<char>(e.first));
  const __m256i l = _mm256_set1_epi8(static_cast<char>(e.last));
  const __m256i fc = _mm256_set1_epi8(static_cast<char>(e.first_case));
  const __m256i lc = _mm256_set1_epi8(static_cast<char>(e.last_case));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (; i + e.k + 64 <= s.size(); i += 64) {
    const __m256i a0 = Load32(p + i), a1 = Load32(p + i + 32);
    const __m256i m0 =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a0, fc), f),
                         _mm256_cmpeq_epi8(_mm256_or_si256(Load32(p + i + e.k), lc), l));
    const __m256i m1 =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a1, fc), f),
                         _mm256_cmpeq_epi8(_mm256_or_si256(Load32(p + i + 32 + e.k), lc), l));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(a0, a1));
    if (_mm256_movemask_epi8(any) == 0) continue;
    if (size_t at = Blocks(s, needle, i, e.k, v); at != std::string_view::npos) return at;
  }
  return Rest(s, needle, e, v, i);
}

#endif  // __x86_64__
#endif  // __SSE2__

}  // namespace

// The needle's first and last bytes are compared 64 places at a time, 16 or 32 to a comparison
// as the processor allows, and every place where both stand is checked whole.
size_t Candidate(std::string_view s, std::string_view needle) {
#if defined(QUAV_HOSTLOG_WIDE)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return Wide(s, needle);
#endif
  return CandidateNarrow(s, needle);
}

size_t CandidateNarrow(std::string_view s, std::string_view needle) {
#if defined(__SSE2__)
  return Narrow(s, needle);
#else
  return Bytewise(s, needle, Ends(needle), 0);
#endif
}

}  // namespace internal

struct Log::State {
  std::string dir;
  Options opt;

  std::mutex mu;  // guards fd, closed and n, and so every change of the files
  base::Fd fd;    // none once closed, or after a rotation that could not reopen host.log
  bool closed = false;
  int64_t n = 0;  // bytes in the current file: its size when opened plus all written since

  size_t Write(std::string_view record);
  void Rotate();
  void OpenCurrent();
};

namespace {

constexpr size_t kFirstBuffer = 64 * 1024;

std::string Path(const std::string& dir, int index) {
  std::string name = index == 0 ? "host.log" : "host.log." + std::to_string(index);
  return base::JoinPath(dir, name);
}

// Lower case by Unicode's simple mapping; an invalid byte becomes U+FFFD.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s.substr(i));
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    i += r.size;
  }
  return out;
}

// Whether every byte of the text is ASCII.
bool Ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Lines of one open file, read in growing chunks up to kMaxLine.
class LineReader {
 public:
  LineReader(int fd, const std::string& path) : fd_(fd), path_(path), buf_(kFirstBuffer, '\0') {}

  // As Next, passing over in bulk the lines that cannot hold the lowered ASCII needle: each line
  // given may (Candidate), and every line that holds it is given.
  bool NextMaybe(std::string_view needle, std::string_view& line) {
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      // Whole lines only, but for the last one at the end of the file.
      size_t whole = pending.size();
      if (!eof_) {
        size_t nl = pending.rfind('\n');
        whole = nl == std::string_view::npos ? 0 : nl + 1;
      }
      if (whole == 0) {
        if (eof_) return false;
        Fill();
        continue;
      }
      std::string_view region = pending.substr(0, whole);
      size_t at = internal::Candidate(region, needle);
      if (at == std::string_view::npos) {
        start_ += whole;
        continue;
      }
      size_t begin = region.rfind('\n', at);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t end = region.find('\n', at);
      if (end == std::string_view::npos) end = region.size();
      start_ += std::min(end + 1, region.size());
      line = Chop(region.substr(begin, end - begin));
      return true;
    }
  }

  // The next line without its line end (and a carriage return before it); false at the end.
  bool Next(std::string_view& line) {
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      size_t nl = pending.find('\n');
      if (nl != std::string_view::npos) {
        start_ += nl + 1;
        line = Chop(pending.substr(0, nl));
        return true;
      }
      if (eof_) {
        if (pending.empty()) return false;
        start_ = end_;
        line = Chop(pending);
        return true;
      }
      Fill();
    }
  }

 private:
  static std::string_view Chop(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  void Fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) throw base::Error(ErrTooLong);
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    for (;;) {
      ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw base::ErrnoError("read " + path_, errno);
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
      return;
    }
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// A value as the listing shows it: text as it is, numbers with the digits of the line, a list
// as "[a b]", an object as "map[k:v ...]" in ascending key order, null as "<nil>".
std::string Render(base::json::Reader& r, base::json::Token t) {
  using base::json::Token;
  switch (t) {
    case Token::kString:
      return r.Str();
    case Token::kNumber:
      return std::string(r.NumberText());
    case Token::kTrue:
      return "true";
    case Token::kFalse:
      return "false";
    case Token::kNull:
      return "<nil>";
    case Token::kBeginArray: {
      std::string out = "[";
      bool first = true;
      for (Token u = r.Next(); u != Token::kEndArray; u = r.Next()) {
        if (!first) out.push_back(' ');
        first = false;
        out += Render(r, u);
      }
      out.push_back(']');
      return out;
    }
    case Token::kBeginObject: {
      std::map<std::string, std::string> members;
      for (Token k = r.Next(); k != Token::kEndObject; k = r.Next()) {
        std::string key = r.Str();
        members.insert_or_assign(std::move(key), Render(r, r.Next()));
      }
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += v;
      }
      out.push_back(']');
      return out;
    }
    default:
      // The reader gives no other token where a value stands.
      throw base::Error("hostlog: unexpected token");
  }
}

struct Field {
  bool text = false;
  std::string value;
};

// The line as an entry, or nothing when it is not one JSON object.
std::optional<Entry> Parse(std::string_view line) {
  using base::json::Token;
  std::map<std::string, Field> fields;  // a later duplicate key wins
  try {
    base::json::Reader r(line);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    for (Token k = r.Next(); k != Token::kEndObject; k = r.Next()) {
      std::string key = r.Str();
      Token v = r.Next();
      Field f{v == Token::kString, Render(r, v)};
      fields.insert_or_assign(std::move(key), std::move(f));
    }
    if (r.Next() != Token::kEnd) return std::nullopt;
  } catch (const base::Error&) {
    return std::nullopt;
  }
  Entry e;
  for (auto& [key, f] : fields) {
    if (key == "time") {
      if (f.text) e.At = base::ParseRFC3339(f.value).value_or(base::Time{});
    } else if (key == "level") {
      if (f.text) e.Level = std::move(f.value);
    } else if (key == "msg") {
      if (f.text) e.Msg = std::move(f.value);
    } else {
      e.Attrs.emplace(key, std::move(f.value));
    }
  }
  return e;
}

// The kept entries of one file, newest first (file order among equal times).
std::vector<Entry> ReadOne(int fd, const std::string& path, int level,
                           const std::optional<base::Time>& since, const std::string& text) {
  std::vector<Entry> out;
  LineReader lines(fd, path);
  std::string_view line;
  // With an ASCII text, the lines that cannot hold it are passed over without being lowered one
  // by one; those that may are tested exactly below, as every line is otherwise.
  const bool bulk = !text.empty() && Ascii(text);
  while (bulk ? lines.NextMaybe(text, line) : lines.Next(line)) {
    if (base::TrimUnicodeSpace(line).empty()) continue;
    if (!text.empty() && Lower(line).find(text) == std::string::npos) continue;
    std::optional<Entry> e = Parse(line);
    if (!e) continue;
    std::optional<int> at = base::log::ParseLevel(e->Level);
    if (at && *at < level) continue;
    if (since && e->At < *since) continue;
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.At > b.At; });
  return out;
}

}  // namespace

void Log::State::OpenCurrent() {
  std::string path = Path(dir, 0);
  base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!f.valid()) throw base::ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  fd = std::move(f);
  n = st.st_size;
}

void Log::State::Rotate() {
  fd.Reset();
  ::unlink(Path(dir, opt.Keep).c_str());
  for (int i = opt.Keep - 1; i >= 0; --i) {
    ::rename(Path(dir, i).c_str(), Path(dir, i + 1).c_str());
  }
  OpenCurrent();
}

size_t Log::State::Write(std::string_view record) {
  std::lock_guard lock(mu);
  if (closed) throw base::Error(ErrClosed);
  if (!fd.valid()) {
    // The last rotation moved the files but could not reopen host.log: only the reopening is
    // tried again, since shifting once more would leave host.log.1 missing and hide the older
    // files from Read.
    OpenCurrent();
  }
  if (n > 0 && n + static_cast<int64_t>(record.size()) > opt.MaxBytes) Rotate();
  size_t off = 0;
  int err = base::WriteAll(fd.get(), record, &off);
  n += static_cast<int64_t>(off);
  if (err != 0) throw base::ErrnoError("write " + Path(dir, 0), err);
  return off;
}

Log::Log(std::shared_ptr<State> state) : state_(std::move(state)) {}

Log::~Log() {
  try {
    Close();
  } catch (const std::exception&) {
    // Nothing is left to tell of a close that fails while the log goes away.
  }
}

std::unique_ptr<Log> Log::Open(std::string dir, Options opt) {
  if (opt.MaxBytes <= 0) opt.MaxBytes = kDefaultMaxBytes;
  if (opt.Keep <= 0) opt.Keep = kDefaultKeep;
  auto state = std::make_shared<State>();
  state->dir = std::move(dir);
  state->opt = opt;
  state->OpenCurrent();
  return std::unique_ptr<Log>(new Log(std::move(state)));
}

size_t Log::Write(std::string_view record) { return state_->Write(record); }

base::log::Logger Log::Logger() const {
  std::shared_ptr<State> state = state_;
  return base::log::Logger(base::log::JSONHandler(
      [state](std::string_view line) { state->Write(line); }, state_->opt.Level));
}

void Log::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  if (int err = state_->fd.Close(); err != 0) {
    throw base::ErrnoError("close " + Path(state_->dir, 0), err);
  }
}

const Options& Log::options() const { return state_->opt; }

ReadError::ReadError(std::vector<Entry> entries, std::exception_ptr cause)
    : base::Error(base::TextOf(cause), cause), entries_(std::move(entries)) {}

std::vector<Entry> Read(const std::string& dir, int level, std::optional<base::Time> since,
                        std::string_view text, int limit) {
  size_t max = static_cast<size_t>(limit <= 0 ? kDefaultLimit : limit);
  std::string lower = Lower(text);
  std::vector<Entry> out;
  for (int i = 0; i <= kMaxRotatedRead; ++i) {
    std::string path = Path(dir, i);
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      int err = errno;
      if (err == ENOENT) {
        if (i == 0) continue;  // a missing current file is skipped
        break;
      }
      throw ReadError(std::move(out),
                      std::make_exception_ptr(base::ErrnoError("open " + path, err)));
    }
    std::vector<Entry> got;
    try {
      got = ReadOne(fd.get(), path, level, since, lower);
    } catch (const std::exception&) {
      throw ReadError(std::move(out), std::current_exception());
    }
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (out.size() >= max) break;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace quav::hostlog
