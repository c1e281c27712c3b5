// The guided flows this build does not have yet: each refuses plainly.
#include <exception>
#include <string>
#include <vector>

#include "app/ui/cli/flows.h"
#include "base/error.h"

namespace quav::cli {
namespace {

outcome Pending(const char* words) {
  return {7, std::make_exception_ptr(
                 base::Error(std::string("quav ") + words + " is not available in this build"))};
}

}  // namespace

outcome runWebhookDecide(const std::vector<std::string>&, flagMap&, const Global&, const Env&) {
  return Pending("webhook decide");
}

}  // namespace quav::cli
