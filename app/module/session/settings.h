// The "session" settings module: which harness programs sessions run (with their profiles),
// desktop notices, uploads to the account, memory recall, workspace limits, file previews and
// search, and two retired keys still accepted.
#pragma once

#include <memory>
#include <string_view>

#include "base/duration.h"
#include "server/pkg/settings/settings.h"

namespace quav::session {

// The module, declared once on first use (before settings are resolved) and read-only
// afterwards: forty keys in their order, a check or computed default reading only keys before
// it.
const std::shared_ptr<const settings::Module>& Settings();

// A session.notify_quiet value read as a span of the day: from and to are times since local
// midnight; ok is false (both zero) for the empty text or one not of the form HH:MM-HH:MM.
struct QuietSpan {
  base::Duration From{0};
  base::Duration To{0};
  bool Ok = false;
};
QuietSpan QuietHours(std::string_view text);

}  // namespace quav::session
