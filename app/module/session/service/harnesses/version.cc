#include "app/module/session/service/harnesses/version.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/number.h"

namespace quav::session::harnesses {

namespace {

// The parts of s between the points; with a limit, the last part keeps the rest of s.
std::vector<std::string_view> SplitPoints(std::string_view s, size_t limit = SIZE_MAX) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < limit) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(s.substr(0, dot));
    s.remove_prefix(dot + 1);
  }
  parts.push_back(s);
  return parts;
}

std::optional<int64_t> Number(std::string_view part) { return base::ParseDecimal<int64_t>(part); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at s[at], 0 for none.
size_t Digits(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && IsDigit(s[end])) ++end;
  return end - at;
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  auto major_minor = [](std::string_view v) -> std::optional<std::pair<int64_t, int64_t>> {
    std::vector<std::string_view> parts = SplitPoints(v, 3);
    if (parts.size() < 2) return std::nullopt;
    auto major = Number(parts[0]);
    auto minor = Number(parts[1]);
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
  };
  auto x = major_minor(a);
  auto y = major_minor(b);
  if (!x || !y) return false;
  return *x > *y;
}

bool Older(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) -> std::optional<std::vector<int64_t>> {
    std::vector<int64_t> out;
    for (std::string_view part : SplitPoints(v)) {
      auto n = Number(part);
      if (!n) return std::nullopt;
      out.push_back(*n);
    }
    return out;
  };
  auto x = numbers(a);
  auto y = numbers(b);
  if (!x || !y) return false;
  for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    int64_t p = i < x->size() ? (*x)[i] : 0;
    int64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

std::string VersionIn(std::string_view text) {
  // The leftmost match of \d+\.\d+(\.\d+)?: a match that fails from the start of a run of digits
  // fails from any later digit of it too, so each run is tried once, from its start.
  size_t at = 0;
  while (at < text.size()) {
    size_t major = Digits(text, at);
    if (major == 0) {
      ++at;
      continue;
    }
    size_t dot = at + major;
    size_t minor = dot < text.size() && text[dot] == '.' ? Digits(text, dot + 1) : 0;
    if (minor == 0) {
      at = dot;
      continue;
    }
    size_t end = dot + 1 + minor;
    if (end < text.size() && text[end] == '.') {
      if (size_t patch = Digits(text, end + 1); patch > 0) end += 1 + patch;
    }
    return std::string(text.substr(at, end - at));
  }
  return {};
}

std::string ProbeOutput(const std::string& path, const std::string& name,
                        const std::vector<std::string>& args, base::Duration wait,
                        base::TimeSource& clock) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    return platform::Collect(base::Context().On(clock).WithTimeout(wait),
                             {.Path = path,
                              .Argv = std::move(argv),
                              .Env = platform::Environ(),
                              .Stderr = false,
                              .MaxBytes = kProbeOutputMax,
                              .Drain = wait})
        .Output;
  } catch (const std::exception&) {
    return {};  // a program that cannot start has no version
  }
}

}  // namespace quav::session::harnesses
