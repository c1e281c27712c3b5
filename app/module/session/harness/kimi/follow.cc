// The follower of Kimi's event log: one task per run that finds the session's wire.jsonl,
// reads what Kimi appends to it on every poll of the run's clock and folds each event into the
// run. It reads without the run lock and takes it once per event.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {
namespace {

// How often a run whose log is not there yet looks for it again: a glob walks every session
// folder of Kimi's home, so idle runs look seldom.
constexpr base::Duration kSearchEvery = 2 * base::kSecond;

// The session's log opened at its end (or its start); null when none or more than one file
// matches, or the one that does is no regular file.
std::unique_ptr<LogTail> OpenLog(const std::string& home, const std::string& session, bool atEnd) {
  std::string path = findLog(logPattern(home, session));
  if (path.empty()) return nullptr;
  auto log = std::make_unique<LogTail>();
  if (!log->Open(path, atEnd)) return nullptr;
  return log;
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<LogTail> Krun::openLogLocked() {
  std::unique_ptr<LogTail> log = OpenLog(home, session, /*atEnd=*/true);
  if (log) logDir = Folder(log->path());
  return log;
}

void Krun::follow(const base::Context& ctx, std::unique_ptr<LogTail> log) {
  base::TimeSource& clock = clockRef();
  const base::Duration search = std::max(poll, kSearchEvery);
  auto fold = [this](std::string_view line) {
    if (std::optional<WireEvent> e = decodeWire(line)) logEvent(*e);
  };
  base::Instant look = clock.Steady();
  for (;;) {
    if (!log && clock.Steady() >= look) {
      std::string id;
      {
        std::lock_guard lock(mu);
        id = session;
      }
      // A log that appears after the run began is read whole.
      log = OpenLog(home, id, /*atEnd=*/false);
      look = base::Later(clock.Steady(), search);
      if (log) {
        std::lock_guard lock(mu);
        logDir = Folder(log->path());
        following = true;
      }
    }
    if (log) log->Pass(ctx, fold);
    if (!clock.SleepFor(ctx, log ? poll : search)) return;
  }
}

}  // namespace quav::session::harness::kimi
