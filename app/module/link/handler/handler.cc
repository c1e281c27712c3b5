/*
 * Binds each link operation's name to a call on the one service passed to New. Requests with a
 * body take the path through Mounts::Body to a service method; the status request goes through
 * Answer instead. Keep the registrations in the route table's order, since the route test compares
 * both as ordered lists.
 */
#include "app/module/link/handler/handler.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpapi/mount.h"
#include "app/module/link/service/service.h"
#include "server/api/model/account.h"
#include "server/api/model/identity.h"
#include "server/api/routes/routes.h"

namespace quav::link::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "link");
  using S = service::Service;
  // The pointer is captured by value because the handler runs after New has returned.
  on.Op("GetAccountStatus",
        [s](ResponseWriter& w, Request&) { httpapi::Answer(w, [&] { return s->GetStatus(); }); });
  on.Body("SignIn", kBodyMax, s, &S::SignIn);
  on.Body("SendEmailCode", kBodyMax, s, &S::SendEmailCode);
  on.Body("SendResetCode", kBodyMax, s, &S::SendResetCode);
  on.Body("StartSignInFactor", kBodyMax, s, &S::StartSignInFactor);
  on.Body("SendSignInFactorCode", kBodyMax, s, &S::SendSignInFactorCode);
  on.Body("UpdateProfile", kBodyMax, s, &S::UpdateProfile);
  on.Body("SignOut", kBodyMax, s, &S::SignOut);
  on.Body("RemoveOwnerData", kBodyMax, s, &S::RemoveOwnerData);
  on.Body("RevokeAccountDevice", kBodyMax, s, &S::RevokeDevice);
  // The body is read, and refused when it does not read, but asks nothing.
  on.Body<api::ReconnectDeviceRequest>(
      "ReconnectDevice", kBodyMax, [s](Request& r, const api::ReconnectDeviceRequest&) {
        // A fresh request goes to the service, so fields a client sends in the body never reach
        // it; only the context does.
        return s->ReconnectDevice(r.context, api::ReconnectDeviceRequest{});
      });
  return mux;
}

}  // namespace quav::link::handler
