// Serving the account routes: the host's own routes refused, signed-out readers, the copy's
// answers and the pass-through to the account server.
#include <algorithm>
#include <array>

#include "app/module/records/service/readpath.h"

namespace quav::records::service {

namespace {

// The routes only the host itself calls, and whose they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kHostOwnOps = {{
    {"identity.SignUp", "sign-in"},
    {"identity.CreateLoginSession", "sign-in"},
    {"identity.EndLoginSession", "sign-in"},
    {"identity.ResetPassword", "sign-in"},
    {"devices.RegisterDevice", "device"},
    {"sessions.UploadDeviceData", "device"},
    {"sessions.ReportStatus", "device"},
    {"devices.ReportSecretary", "device"},
    {"devices.ReportUpdate", "device"},
    {"devices.ReportDeviceChecks", "device"},
    {"devices.ReceivedDelivery", "device"},
    {"devices.AnswerDeviceCall", "device"},
    {"devices.Link", "device"},
    {"devices.ChangeLink", "device"},
    {"sessions.OfferAgents", "device"},
    {"sessions.ReportSessionOp", "device"},
    {"memory.SubmitPrompt", "device"},
    {"memory.ReportEndedTurns", "device"},
    {"memory.TakeSecretarySources", "device"},
}};

}  // namespace

Serving* Service::makeServing(Service&) { return new Serving(); }

void Service::DropServing::operator()(Serving* s) const { delete s; }

bool Service::HostOwn(std::string_view key) {
  return std::any_of(kHostOwnOps.begin(), kHostOwnOps.end(),
                     [&](const auto& e) { return e.first == key; });
}

}  // namespace quav::records::service
