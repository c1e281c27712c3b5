// Waiting for the first of several signals.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace quav::base {

// Returns when the first of the signals (null ones left out) is notified, or the context is
// cancelled or its deadline passes. The first signal is waited on here, each other one by a
// relay task of its own, all of them ended before this returns. No signal at all waits for the
// context alone.
void AwaitFirst(const Context& ctx, const std::vector<std::shared_ptr<const Signal>>& signals);

}  // namespace quav::base
