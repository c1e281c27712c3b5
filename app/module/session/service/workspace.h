// What the session workspace's units share beyond the service's declarations.
#pragma once

#include <string>
#include <vector>

namespace quav::session::service {

// The name and address the host writes its own stashes and kept commits under, so that they
// never take the person's identity and never fail for want of one. Passed to git as extra
// environment, in this order; a caller may append more entries to the list it gets.
inline std::vector<std::string> HostCommitIdentity() {
  return {"GIT_AUTHOR_NAME=quav", "GIT_AUTHOR_EMAIL=quav@localhost", "GIT_COMMITTER_NAME=quav",
          "GIT_COMMITTER_EMAIL=quav@localhost"};
}

}  // namespace quav::session::service
