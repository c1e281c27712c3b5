// The "session" settings module: which harness programs sessions run (with their profiles),
// desktop notices, uploads to the account, memory recall, workspace limits, file previews and
// search, and two retired keys still accepted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "server/pkg/settings/settings.h"

namespace quav::session {

// The module, declared once on first use (before settings are resolved) and read-only
// afterwards: forty keys in their order, a check or computed default reading only keys before
// it. The service reads each key through the settings face at its use; the keys marked to wait
// for a restart it reads as the host started.
const std::shared_ptr<const settings::Module>& Settings();

// A session.notify_quiet value read as a span of the day: from and to are times since local
// midnight; ok is false (both zero) for the empty text or one not of the form HH:MM-HH:MM.
struct QuietSpan {
  base::Duration From{0};
  base::Duration To{0};
  bool Ok = false;
};
QuietSpan QuietHours(std::string_view text);

// Where the folder picker opens: session.browse_start (own), else the retired
// project.browse_start while that is set, else `home`.
std::string BrowseStartOf(const std::string& own, const std::string& retired,
                          const std::string& home);

// The folder an empty session.worktree_root or session.clone_root (the key) stands for: a folder
// of its own in the data folder; empty without a data folder, or for another key.
std::string FolderDefault(std::string_view key, const std::string& data_dir);

}  // namespace quav::session
