#include "base/first_signal.h"

#include <memory>
#include <vector>

namespace quav::base {

void AwaitFirst(const Context& ctx, const std::vector<std::shared_ptr<const Signal>>& signals) {
  // Each signal notifies this one as it fires, so the wait is one waiter's, on this thread: no
  // relay, and a cancel wakes no other waiter of the signals.
  Signal first;
  size_t watched = 0;
  for (; watched < signals.size() && !first.Notified(); ++watched) {
    if (signals[watched]) signals[watched]->Watch(&first);
  }
  first.Wait(ctx);
  for (size_t i = 0; i < watched; ++i) {
    if (signals[i]) signals[i]->Unwatch(&first);
  }
}

}  // namespace quav::base
