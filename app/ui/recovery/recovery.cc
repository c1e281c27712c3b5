#include "app/ui/recovery/recovery.h"

#include <algorithm>
#include <iterator>

#include "app/pkg/client/error.h"
#include "base/error.h"
#include "server/api/model/common.h"

namespace quav::recovery {
namespace {

// states.json as written when the program was built.
constexpr State kStates[] = {
#include "app/ui/recovery/states.inc"
};

std::string LineOf(std::string_view say, std::string_view next, std::string_view colon,
                   std::string_view cli, bool with_cli) {
  std::string line;
  line.append(say).append(" — ").append(next);
  if (with_cli && !cli.empty()) line.append(colon).append(cli);
  return line;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The state of a refusal by its code, field and message; fields compare exactly, messages by
// plain substrings, case included.
std::string_view OfRefusal(const client::Error& ce) {
  const std::string& field = ce.Field();
  const std::string& message = ce.Message();
  switch (ce.Code()) {
    case api::Code::FAILED_PRECONDITION:
      if (field == "contract" || Contains(message, "contracts are generation")) {
        return "versions_apart";
      }
      if (Contains(message, "no longer accepts this host's sign-in")) return "sign_in_refused";
      // The work made signed out, which a sign-in asks about, is no state of a signed-out host.
      if (field != "local_work" && Contains(message, "signed out")) return "signed_out";
      if (Contains(message, "disconnected from another device")) return "device_disconnected";
      return {};
    case api::Code::UNAVAILABLE:
      if (field != "server") return {};
      if (Contains(message, "this host keeps no copy")) return "server_unreachable_no_copy";
      return "server_unreachable";
    default:
      return {};
  }
}

}  // namespace

std::string State::Line(bool with_cli) const { return LineOf(SayEn, NextEn, ": ", CLI, with_cli); }

std::string State::LineZh(bool with_cli) const {
  return LineOf(SayZh, NextZh, "：", CLI, with_cli);
}

std::span<const State> States() { return kStates; }

const State* Of(std::string_view id) {
  if (id.empty()) return nullptr;
  auto at = std::find_if(std::begin(kStates), std::end(kStates),
                         [&](const State& s) { return s.ID == id; });
  return at == std::end(kStates) ? nullptr : &*at;
}

std::string_view OfError(const std::exception& e) {
  // The first refusal in the chain decides, even when it names no state.
  if (const auto* ce = base::As<client::Error>(e)) return OfRefusal(*ce);
  if (base::Is(e, client::ErrDeviceUnavailable)) return "host_unreachable";
  return {};
}

std::string_view OfError(const std::exception_ptr& e) {
  return base::WithFailure(e, [](const std::exception& x) { return OfError(x); });
}

}  // namespace quav::recovery
