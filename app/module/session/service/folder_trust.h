// The session module's old per-folder trust decisions, as far as they are still read: which
// decisions cover a folder, whether a folder is distrusted for a harness, and forgetting them
// all once they are carried onto the hosted agents. The service owns one; it reaches the service
// through its core (core.h) and the home folder through FolderTrust::Needs. It holds no lock of
// its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/module/session/service/core.h"

namespace quav::session::service {

class FolderTrust : private Part {
 public:
  struct Needs {
    // The person's home folder; throws when there is none.
    std::function<std::string()> Home;
  };

  FolderTrust(Core& core, Needs needs);
  FolderTrust(const FolderTrust&) = delete;
  FolderTrust& operator=(const FolderTrust&) = delete;

  // Whether the most specific decision covering the folder distrusts it for the harness.
  bool Distrusted(const std::string& folder, const std::string& harness);
  void ForgetFolderTrust();
  // The folder and those above it that a trust decision for it may cover, the too wide ones
  // (the root, the home folder) left out above the folder itself.
  std::vector<std::string> covering(const std::string& folder);

 private:
  // Whether a folder is too wide to be covered from below: a root, or the home folder.
  std::function<bool(const std::string&)> wide();

  const Needs needs_;
};

}  // namespace quav::session::service
