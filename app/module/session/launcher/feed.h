// A launcher's extra: a run's output lines fed to the consumer on the task that read them.
#pragma once

#include <functional>
#include <string>

#include "app/module/session/launcher/launcher.h"
#include "base/context.h"

namespace quav::session::launcher {

// The harness's standard-output lines handed to the consumer where they were read: the batches
// BatchChannel::LineBatches hands out, in the same order, each given to `take` on the task that
// read it (those read before the call on the caller's own), so that a consumer that handles a
// batch as it comes costs no hand-off and no wake-up a batch. Returns once the output has ended
// or ctx has ended, when no call of `take` is running and none comes later. `take` must not wait
// for the run's output or its end (the output is not read meanwhile); what it throws is dropped.
// One consumer per run, by this call or either of the others: ErrRuntimeAlreadyStarted. `take`
// answers true when the lines leave it in a stream of small pieces (a reply's text) that may
// gather a moment before the next are read: the reading task may then wait a few milliseconds
// before its next read, so that several pieces cost one wake-up.
class FeedChannel {
 public:
  using Take = std::function<bool(LineBatch& lines)>;
  virtual ~FeedChannel() = default;
  virtual void FeedLines(const base::Context& ctx, const std::string& runtime_id,
                         const Take& take) = 0;
};

}  // namespace quav::session::launcher
