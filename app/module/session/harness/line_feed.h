// A line channel's extra: the process's output lines fed to the reader where they were read.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"

namespace quav::session::harness {

// The lines LineChannel::Lines hands out, a batch at a time, each batch given to `take` on the
// task that read it, without a hand-off: a reader that handles lines as they come then costs no
// wake-up a batch. A channel may offer this beside LineChannel, for the reader to look for.
// `take` answers true when the lines leave the reader in a stream of small pieces (a reply's
// text going on) that may gather a few milliseconds before the next lines come: the channel may
// then read them later and together, at one wake-up for several.
class LineFeed {
 public:
  using Take = std::function<bool(std::span<const std::string_view> lines)>;
  using Opened = std::function<void()>;
  virtual ~LineFeed() = default;
  // Returns once the lines end or ctx ends, with no call of `take` running then or after;
  // `take` must not wait for the process's output or its end (the output is not read
  // meanwhile), and what it throws is dropped. False, at once and with no line taken, when the
  // channel cannot feed this run: its lines are read through Lines.
  bool Feed(const base::Context& ctx, const Take& take) { return Feed(ctx, take, Opened()); }
  // The same, with `opened` (when given) called on the caller's task once the lines are open,
  // where Lines would have returned, and before any line is taken: a reader that writes only
  // once the run has started starts its writer there. Not called when Feed throws first or
  // answers false.
  virtual bool Feed(const base::Context& ctx, const Take& take, const Opened& opened) = 0;
};

}  // namespace quav::session::harness
