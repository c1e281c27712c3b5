/*
 * Decides which event kinds end a run, copies a single line into a batch, and words the
 * unknown-harness refusal.
 */
#include "app/module/session/launcher/launcher.h"

#include <fmt/core.h>

#include <cstring>

#include "base/quote.h"

namespace quav::session::launcher {

bool Terminal(EventKind kind) {
  return kind == EventKind::EventExited || kind == EventKind::EventStartFailed;
}

// Unqualified, the name would find this member instead of the namespace's function.
bool Event::Terminal() const { return launcher::Terminal(Kind); }

LineBatch::LineBatch(std::string_view line) : spans_{Span{0, line.size()}} {
  // Copied so that the batch does not depend on the caller's buffer.
  std::unique_ptr<char[]> bytes(new char[line.size()]);
  std::memcpy(bytes.get(), line.data(), line.size());
  bytes_ = std::move(bytes);
}

base::Error UnknownHarness(const std::string& name) {
  return base::Error(ErrUnknownHarness, fmt::format("{}: {} is not a configured harness",
                                                    ErrUnknownHarness.text, base::Quote(name)));
}

}  // namespace quav::session::launcher
