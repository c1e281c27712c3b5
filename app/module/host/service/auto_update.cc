// The automatic update routine: a check as the host starts, then on a timer and whenever the
// account server announces a newer release serial; by update.auto, a release found is only
// noted, or also put together to be switched to as the host leaves. Preparations that come to
// nothing are held back, and the install's update reports are sent to the account server.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/internal/release/install.h"
#include "app/internal/release/version.h"
#include "app/module/host/service/service.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::host::service {

namespace {

// Bounds one automatic check together with whatever preparation it makes.
constexpr base::Duration kPassLimit = base::kMinute * 10;
constexpr base::Duration kDefaultEvery = base::kHour * 5;
constexpr base::Duration kLongestHold = base::kHour * 24;

std::mt19937_64& Random() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}
// Guards the draws: the generator's first construction is thread-safe, but drawing from it changes
// its state.
std::mutex randomMu;

}  // namespace

// Draws from zero up to but not including d. Zero and negative lengths return early, because the
// distribution's upper bound d - 1 would otherwise lie below its lower one.
base::Duration randomIn(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Duration::zero();
  std::lock_guard<std::mutex> l(randomMu);
  std::uniform_int_distribution<int64_t> pick(0, d.count() - 1);
  return base::Duration(pick(Random()));
}

// Adds up to a tenth, so 5 h becomes something from 5 h to just under 5 h 30 min. A length too
// short to have a tenth comes back unchanged.
base::Duration spread(base::Duration d) {
  const base::Duration tenth = d / 10;
  if (tenth <= base::Duration::zero()) return d;
  return d + randomIn(tenth);
}

// Waits on a signal nobody raises, so only the deadline or a cancelled context ends it. False
// means cancelled, and that is checked even when there is nothing to wait for.
bool sleepFor(const base::Context& ctx, base::Duration d) {
  if (d > base::Duration::zero()) {
    base::Signal never;
    never.WaitUntil(ctx, ctx.clock().Steady() + d);
  }
  return !ctx.Cancelled();
}

void Service::tidy() {
  if (opt_.Update.Exe.empty() || !release::Parts(opt_.Version).ok) return;
  std::lock_guard<std::mutex> u(updating_);
  try {
    release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root).Tidy();
  } catch (const std::exception&) {
    // No install: nothing to tidy.
  }
}

// An install that cannot be read counts as behind: the announcement then leads to a check instead
// of being dropped.
bool Service::newerSerial() {
  try {
    release::Install in = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root);
    return in.Record.Serial < opt_.Link->ReleaseSerial();
  } catch (const std::exception&) {
    return true;
  }
}

// Asks and counts in one call: false means the preparation is already counted as made, so call it
// only when about to make one. With a 5 h timer the first sets no wait, the second 10 h, the third
// 20 h and the fourth 40 h, cut to 24 h. At exactly d.next the hold is over.
bool Service::holdDownload(const std::string& key) {
  AutoDownload& d = downloads_[key];
  const base::Time t = now();
  if (t < d.next) {
    // Logs each wait once, however many checks fall within it; the next preparation clears the
    // mark.
    if (!d.said) {
      d.said = true;
      log_.Warn(
          "update: an automatic preparation made before ended in nothing prepared; it waits "
          "before it is made again",
          {{"release", key}, {"made", d.made}, {"until", base::FormatRFC3339(d.next)}});
    }
    return true;
  }
  d.made++;
  d.said = false;
  if (d.made > 1) {
    base::Duration wait =
        opt_.Update.Every > base::Duration::zero() ? opt_.Update.Every : kDefaultEvery;
    // Doubling stops once the wait reaches the longest hold, so a large count cannot overflow it.
    for (int64_t i = 0; i < d.made - 1 && wait < kLongestHold; i++) wait *= 2;
    d.next = t + std::min(wait, kLongestHold);
  }
  return false;
}

// Logs why a check found nothing, but only when the reason differs from the last one. A check with
// no reason clears the memory, so the same failure is logged again after a good check. An empty
// result is passed on without touching it.
std::optional<api::UpdateStatus> Service::autoCheck(const base::Context& ctx) {
  std::optional<api::UpdateStatus> st = AutoUpdate(ctx.WithTimeout(kPassLimit));
  if (!st) return st;
  const std::string reason = st->Available ? "" : st->GetWhy();
  std::string before;
  {
    std::lock_guard<std::mutex> l(autoMu_);
    before = std::exchange(autoSaid_, reason);
  }
  if (!reason.empty() && reason != before) {
    if (opt_.Update.URL.empty()) {
      // A host given no release index has none to read: so it stands, nothing to warn of.
      log_.Info("update: no release index is set (update.url); no update is looked for",
                {{"why", reason}});
    } else {
      log_.Warn("update: the release index was not read; the next check tries again",
                {{"every", base::FormatDuration(opt_.Update.Every)}, {"why", reason}});
    }
  }
  return st;
}

// Runs until serve is cancelled. It ends early when the first check gives no status, or when there
// is neither a timer nor a link to wake it.
void Service::AutoUpdateRoutine(const base::Context& serve) {
  const base::Context ctx = serve.On(*opt_.Now);
  const UpdateOptions& u = opt_.Update;
  // Taken before the first pass, so that a serial announced during it is not missed.
  std::shared_ptr<const base::Signal> released = opt_.Link ? opt_.Link->ReleaseChanged() : nullptr;
  tidy();
  // Sends what earlier runs left on the record; the call after the check sends what the check
  // itself added.
  sendReports(ctx);
  if (!autoCheck(ctx)) return;
  sendReports(ctx);
  if (u.Every <= base::Duration::zero() && !opt_.Link) return;
  for (;;) {
    std::optional<base::Instant> timer;
    if (u.Every > base::Duration::zero()) timer = ctx.clock().Steady() + spread(u.Every);
    bool announced = false;
    if (released) {
      announced = timer ? released->WaitUntil(ctx, *timer) : released->Wait(ctx);
    } else {
      base::Signal never;
      // With no link, the return before the loop leaves only the case where a timer is set.
      never.WaitUntil(ctx, *timer);
    }
    if (ctx.Cancelled()) return;
    if (announced) {
      // The next signal is taken before the serials are compared, so an announcement made during
      // the check still wakes the loop.
      released = opt_.Link->ReleaseChanged();
      if (!newerSerial()) continue;
      // A random delay keeps hosts that hear the same announcement from all checking at once.
      if (!sleepFor(ctx, randomIn(u.Spread))) return;
    }
    autoCheck(ctx);
    sendReports(ctx);
  }
}

void Service::sendReports(const base::Context& ctx) {
  if (!opt_.Link || opt_.Update.Exe.empty()) return;
  // Held from reading the record to writing it back, as the reports sent are taken off the copy
  // read here.
  std::lock_guard<std::mutex> u(updating_);
  release::Install in;
  try {
    in = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root);
  } catch (const std::exception&) {
    return;
  }
  if (in.Record.Reports.empty()) return;
  std::vector<release::Report> sent;
  for (const release::Report& r : in.Record.Reports) {
    api::ReportUpdateRequest req;
    req.ToVersion = r.To;
    if (!r.From.empty()) req.FromVersion = r.From;
    req.Package = r.Package;
    req.Ok = r.OK;
    if (!r.Failure.empty()) req.Failure = r.Failure;
    req.FilesCopied = static_cast<int32_t>(r.FilesCopied);
    req.FilesPatched = static_cast<int32_t>(r.FilesPatched);
    req.FilesDownloaded = static_cast<int32_t>(r.FilesDownloaded);
    req.BytesCopied = r.BytesCopied;
    req.BytesPatched = r.BytesPatched;
    req.BytesDownloaded = r.BytesDownloaded;
    req.Millis = r.Millis;
    try {
      opt_.Link->ReportUpdate(ctx, req);
    } catch (const std::exception& e) {
      // A report the server will never take is dropped like one it took.
      const auto* said = base::As<port::ServerError>(e);
      if (said != nullptr && said->Code() == "INVALID_ARGUMENT") {
        sent.push_back(r);
        continue;
      }
      log_.Debug("update: the update reports were not sent; the next check sends them",
                 {{"error", std::string(e.what())}});
      // Stops at the first failure, so the reports after it stay on the record in their order.
      break;
    }
    sent.push_back(r);
  }
  if (sent.empty()) return;
  try {
    in.Sent(sent);
  } catch (const std::exception& e) {
    log_.Warn("update: the install's record was not written",
              {{"root", in.Root}, {"err", std::string(e.what())}});
  }
}

}  // namespace quav::host::service
