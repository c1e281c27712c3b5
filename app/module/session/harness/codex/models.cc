// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

ModelList Adapter::ListModels(const base::Context&, const std::string&, const StringMap&,
                              const std::optional<Profile>&) {
  ModelList out;
  out.Status = "configured";
  return out;
}

}  // namespace quav::session::harness::codex
