#include "app/cmd/quav/release.h"

#include <cstdint>
#include <ostream>
#include <variant>

#include "app/conf/conf.h"
#include "app/internal/release/publish.h"

namespace quav::cmd {

namespace {

constexpr int64_t kDefaultMaxMB = 1024;

}  // namespace

int64_t releaseLimit(const cli::Global& global, const EnvLookup& lookup) {
  std::shared_ptr<conf::Config> config = loadConfig(global, lookup);
  int64_t mb = kDefaultMaxMB;
  if (const settings::Value* v = config->Get("update", "max_mb")) {
    if (const int64_t* n = std::get_if<int64_t>(&v->V)) mb = *n;
  }
  return mb << 20;
}

void releaseCommands(cli::Env& env, const EnvLookup& lookup) {
  env.ReleaseManifest = [lookup](const cli::Global& global, const std::string& next,
                                 const std::vector<std::string>& from, bool check,
                                 std::ostream& out) {
    const int64_t limit = releaseLimit(global, lookup);
    if (check) {
      release::CheckManifest(next, from, limit, out);
    } else {
      release::MakeManifest(next, from, limit, out);
    }
  };
}

}  // namespace quav::cmd
