// This build's program under the next release's version (QUAV_NEXT_VERSION): the release the
// self-update tests install and restart a host onto. Linked ahead of quav_entry, it stands in for
// the library's version object.
#include <string>

#include "app/cmd/quav/entry.h"

namespace quav::cmd {

const std::string& versionText() {
  static const std::string v = QUAV_NEXT_VERSION;
  return v;
}

}  // namespace quav::cmd
