// The models a person may choose for a claude session.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

ModelList Adapter::ListModels(const base::Context&, const std::string&, const StringMap&,
                              const std::optional<Profile>&) {
  return {};
}

}  // namespace quav::session::harness::claude
