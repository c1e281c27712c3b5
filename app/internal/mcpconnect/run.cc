// The one short run of a harness program that reads or changes its configuration.
#include <exception>
#include <string>
#include <vector>

#include "app/internal/mcpconnect/mcpconnect.h"
#include "app/internal/platform/collect.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::mcpconnect {

// Turns an exception from Collect, an unfinished run or a nonzero exit code into ran.Error instead
// of throwing it.
Ran RunProgram(const base::Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Ran ran;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Collected got;
  try {
    got = platform::Collect(
        ctx, {.Path = path, .Argv = std::move(argv), .Env = env, .MaxBytes = kOutputMax});
  } catch (const std::exception&) {
    ran.Error = std::current_exception();
    return ran;
  }
  // Moved over before the outcome is looked at, so a failed run still hands back what it printed.
  ran.Output = std::move(got.Output);
  // An unfinished run reports the context's error, and its exit code is not consulted.
  if (!got.Ended) {
    ran.Error = std::make_exception_ptr(base::ContextError(ctx));
  } else if (got.Code != 0) {
    ran.Error = std::make_exception_ptr(base::Error(platform::ExitText(got.Code)));
  }
  return ran;
}

}  // namespace quav::mcpconnect
