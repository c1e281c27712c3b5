// Tune: the model, thinking and mode of a live run. A mode alone may change while a turn runs;
// a model or an effort only between turns, and no turn starts while they change.
#include <algorithm>
#include <exception>
#include <string>

#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "base/quote.h"

namespace quav::session::harness::kimi {

void Krun::Tune(const base::Context& ctx, const harness::Settings& s) {
  if (!s.Mode.empty() && kimiMode(s.Mode) == nullptr) {
    throw Refusal("set_mode", "unsupported_mode", "Kimi has no mode given for " + s.Mode);
  }
  if (!s.Effort.empty() && std::ranges::find(efforts(), s.Effort) == efforts().end()) {
    throw Refusal("set_effort", "unsupported_effort",
                  "Kimi has no thinking " + base::Quote(s.Effort));
  }
  bool between = false;
  {
    std::lock_guard lock(mu);
    atPromptLocked();
    if (tuning) throw base::Error(ErrNotAtPrompt);
    const bool busy = active != nullptr;
    if (busy && (!s.Model.empty() || !s.Effort.empty())) throw base::Error(ErrNotAtPrompt);
    between = !busy;
    if (between) tuning = true;
  }
  bool sent = false;
  std::exception_ptr err;
  try {
    configure(ctx, s.Model, s.Effort, s.Mode, false, &sent);
  } catch (...) {
    err = std::current_exception();
  }
  {
    std::lock_guard lock(mu);
    if (between) tuning = false;
    if (sent) emit(settingsLocked());
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace quav::session::harness::kimi
