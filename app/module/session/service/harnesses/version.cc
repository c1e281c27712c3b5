#include "app/module/session/service/harnesses/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/file.h"
#include "base/number.h"
#include "base/signal.h"
#include "base/tasks.h"

extern char** environ;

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

std::vector<std::string> HostEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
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
  base::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in.valid() || !null_out.valid()) return {};
  std::unique_ptr<platform::GroupProcess> proc;
  std::unique_ptr<platform::PipeEnd> out;
  try {
    platform::Pipe pipe = platform::MakePipe();
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        path,
        std::move(argv),
        "",
        HostEnv(),
        {{0, null_in.get()}, {1, pipe.write.get()}, {2, null_out.get()}},
    });
    pipe.write.Reset();  // the child holds its own copy; the end of output needs ours closed
    out = std::make_unique<platform::PipeEnd>(std::move(pipe.read));
  } catch (const std::exception&) {
    return {};  // a program that cannot start has no version; proc, if started, dies with it
  }

  // Written by the reader task only, and read here once it has been joined.
  std::string text;
  base::Signal exited;
  base::Signal drained;
  base::Tasks tasks;
  // On every way out the group is killed and the read cut short before the tasks are joined,
  // so that joining them never waits on the program.
  struct Ender {
    platform::GroupProcess* proc;
    platform::PipeEnd* out;
    ~Ender() {
      proc->Close();
      out->Close();
    }
  } ender{proc.get(), out.get()};

  tasks.Start([&](std::stop_token) {
    proc->Wait();  // kills what the program left in its group once it has exited
    exited.Notify();
  });
  tasks.Start([&](std::stop_token) {
    char buf[4096];
    // Reading goes on past the bound, discarding, so that a chatty program is not held up on a
    // full pipe until it is killed.
    for (size_t n; (n = out->Read(buf, sizeof buf)) > 0;) {
      size_t room = kProbeOutputMax - std::min(text.size(), kProbeOutputMax);
      text.append(buf, std::min(n, room));
    }
    drained.Notify();
  });

  base::Context on = base::Context().On(clock);
  if (!exited.Wait(on.WithTimeout(wait))) proc->Close();
  if (!drained.Wait(on.WithTimeout(wait))) out->Close();  // something outside the group holds it
  proc->Close();
  out->Close();
  tasks.Close();
  return text;
}

}  // namespace quav::session::harnesses
