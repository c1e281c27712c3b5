// Names resolved through the host (not built yet: every lookup refuses).
#include "app/ui/cli/names.h"

#include "base/error.h"

namespace quav::cli {

std::optional<std::string> serverProjectRef(const command&, const fieldSet&) { return {}; }

lookup resolveServerProject(const base::Context&, const client::Client&, const std::string&) {
  return lookup{{}, 7, std::make_exception_ptr(base::Error("project names are not resolved yet"))};
}

lookup resolveOrg(const base::Context&, const client::Client&, const std::string&) {
  return lookup{{}, 7, std::make_exception_ptr(base::Error("organization slugs are not resolved yet"))};
}

notFoundHook fallbackElsewhere(api::SessionOpKind) { return {}; }

const std::map<std::string, notFoundHook, std::less<>>& agentFallbacks() {
  static const std::map<std::string, notFoundHook, std::less<>> none;
  return none;
}

}  // namespace quav::cli
