/*
 * Gates the start-up take-over and builds its options. adoptFormer asks adoptionSkipped first,
 * then needs a non-empty HOME, and only then calls adoptRun. The bool that adoptRun returns is
 * ignored, so only an exception stops the caller.
 */
#include "app/cmd/quav/adopt_start.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/conf/host_settings.h"
#include "base/context.h"
#include "server/pkg/settings/settings.h"

namespace quav::cmd {

std::function<bool(const base::Context&, adopt::Options)> adoptRun = adopt::Run;

bool adoptionSkipped(const std::vector<std::string>& args,
                     const std::function<bool(std::string_view)>& is_set) {
  if (!args.empty()) {
    // Only the first word counts: "session version" does not skip.
    for (std::string_view first : {"version", "--version", "help", "--help", "-h", "install"}) {
      if (args.front() == first) return true;
    }
  }
  for (const std::string& a : args) {
    // Matches at any position; the "=" keeps "--configure" from matching.
    if (a == "--config" || a.starts_with("--config=")) return true;
  }
  // is_set tells presence only, so a set variable is given as an empty string, and has_value()
  // below still counts it.
  settings::EnvFunc env = [&](std::string_view name) -> std::optional<std::string> {
    if (!is_set(name)) return std::nullopt;
    return std::string();
  };
  return settings::LookupEnv(env, "QUAV_CONFIG").has_value() ||
         settings::LookupEnv(env, "QUAV_DATA_DIR").has_value();
}

adopt::Options adoptOptions(const std::string& home,
                            const std::function<std::string(const std::string&)>& value,
                            std::ostream& log) {
  adopt::Options o;
  o.Dir = conf::Home(home);
  o.OS = "linux";
  o.Home = home;
  o.Getenv = value;
  // Borrowed: the stream must outlive the options.
  o.Log = &log;
  return o;
}

void adoptFormer(const base::Context& ctx, const std::vector<std::string>& args,
                 const EnvLookup& lookup, std::ostream& log) {
  if (adoptionSkipped(args, [&](std::string_view name) { return lookup(name).has_value(); })) {
    return;
  }
  const std::string home = lookup("HOME").value_or("");
  if (home.empty()) return;
  adoptRun(ctx,
           adoptOptions(
               home, [lookup](const std::string& name) { return lookup(name).value_or(""); }, log));
}

}  // namespace quav::cmd
