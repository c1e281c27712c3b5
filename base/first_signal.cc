#include "base/first_signal.h"

#include <memory>
#include <stop_token>
#include <vector>

#include "base/tasks.h"

namespace quav::base {

void AwaitFirst(const Context& ctx, const std::vector<std::shared_ptr<const Signal>>& signals) {
  std::vector<std::shared_ptr<const Signal>> live;
  for (const auto& s : signals) {
    if (!s) continue;
    if (s->Notified()) return;
    live.push_back(s);
  }
  if (live.empty()) {
    Signal never;
    never.Wait(ctx);
    return;
  }
  std::stop_source woke;
  std::stop_callback ended(ctx.stop(), [&woke] { woke.request_stop(); });
  Tasks relays;
  for (size_t i = 1; i < live.size(); ++i) {
    relays.Start([&woke, s = live[i]](std::stop_token) {
      if (s->Wait(Context(woke.get_token()))) woke.request_stop();
    });
  }
  live[0]->Wait(ctx.WithStop(woke.get_token()));
  woke.request_stop();
  relays.Close();
}

}  // namespace quav::base
