#include "base/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/file.h"

namespace quav::base {

namespace {

// Makes the wait's eventfd readable, in the thread that stops the wait.
struct Poke {
  int fd;
  void operator()() const noexcept {
    const uint64_t one = 1;
    // A write that fails finds the counter full, which is readable already.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

int AwaitFd(int fd, short events, const Context& ctx) {
  if (ctx.Done()) return ctx.Cancelled() ? ECANCELED : ETIMEDOUT;
  std::optional<std::chrono::steady_clock::time_point> until;
  bool armed = false;
  if (ctx.deadline()) {
    until = ctx.clock().RealTimeOf(*ctx.deadline());
    armed = !until;
  }
  // The stop and an armed deadline each poke the eventfd, which the poll watches beside fd.
  // Declared in this order, they go in the other: the alarm, then the callbacks (each waiting for
  // a poke under way), and the eventfd last.
  Fd wake;
  std::stop_source alarm_source(std::nostopstate);
  std::optional<std::stop_callback<Poke>> on_stop;
  std::optional<std::stop_callback<Poke>> on_alarm;
  std::shared_ptr<void> alarm;
  if (ctx.stop().stop_possible() || armed) {
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return errno;
    on_stop.emplace(ctx.stop(), Poke{wake.get()});
    if (armed) {
      alarm_source = std::stop_source();
      on_alarm.emplace(alarm_source.get_token(), Poke{wake.get()});
      alarm = ctx.clock().Arm(*ctx.deadline(), alarm_source);
    }
  }
  for (;;) {
    if (ctx.Cancelled()) return ECANCELED;
    if (alarm_source.stop_requested()) return ETIMEDOUT;
    int timeout_ms = -1;
    if (until) {
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ETIMEDOUT;
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                            std::numeric_limits<int>::max()));
    }
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(p, wake.valid() ? 2 : 1, timeout_ms);
    if (r < 0 && errno != EINTR) return errno;
    if (r > 0 && p[0].revents != 0) return 0;
  }
}

}  // namespace quav::base
