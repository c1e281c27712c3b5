// Waiting for the first of several signals.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace quav::base {

// Returns when the first of the signals (null ones left out) is notified, or the context is
// cancelled or its deadline passes. Every signal is watched (Signal::Watch) by one signal of the
// wait's own, which this thread waits on: no task is started, and neither the wait nor its end
// wakes any other waiter of the signals. No signal at all waits for the context alone.
void AwaitFirst(const Context& ctx, const std::vector<std::shared_ptr<const Signal>>& signals);

}  // namespace quav::base
