#include "app/module/session/launcher/launcher.h"

#include <fmt/core.h>

#include "base/quote.h"

namespace quav::session::launcher {

bool Terminal(EventKind kind) {
  return kind == EventKind::EventExited || kind == EventKind::EventStartFailed;
}

bool Event::Terminal() const { return launcher::Terminal(Kind); }

base::Error UnknownHarness(const std::string& name) {
  return base::Error(ErrUnknownHarness, fmt::format("{}: {} is not a configured harness",
                                                    ErrUnknownHarness.text, base::Quote(name)));
}

}  // namespace quav::session::launcher
