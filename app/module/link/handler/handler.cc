#include "app/module/link/handler/handler.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpapi/httpapi.h"
#include "app/module/link/service/service.h"
#include "server/api/model/account.h"
#include "server/api/model/identity.h"
#include "server/api/routes/routes.h"

namespace quav::link::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Answers what fn gives, or its failure.
template <class Fn>
void Answer(ResponseWriter& w, Fn&& fn) {
  try {
    httpapi::Respond(w, fn());
  } catch (...) {
    httpapi::Fail(w, std::current_exception());
  }
}

// A body route: the body decoded up to the limit, then fn's answer for it.
template <class Req, class Fn>
void Body(ResponseWriter& w, Request& r, Fn&& fn) {
  Req req;
  if (!httpapi::DecodeUpTo(w, r, &req, kBodyMax)) return;
  Answer(w, [&] { return fn(req); });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  mux->HandleOp("link", "GetAccountStatus",
                [s](ResponseWriter& w, Request&) { Answer(w, [&] { return s->GetStatus(); }); });
  mux->HandleOp("link", "SignIn", [s](ResponseWriter& w, Request& r) {
    Body<api::SignInRequest>(
        w, r, [&](const api::SignInRequest& req) { return s->SignIn(r.context, req); });
  });
  mux->HandleOp("link", "SendEmailCode", [s](ResponseWriter& w, Request& r) {
    Body<api::SendEmailCodeRequest>(w, r, [&](const api::SendEmailCodeRequest& req) {
      return s->SendEmailCode(r.context, req);
    });
  });
  mux->HandleOp("link", "SendResetCode", [s](ResponseWriter& w, Request& r) {
    Body<api::SendResetCodeRequest>(w, r, [&](const api::SendResetCodeRequest& req) {
      return s->SendResetCode(r.context, req);
    });
  });
  mux->HandleOp("link", "StartSignInFactor", [s](ResponseWriter& w, Request& r) {
    Body<api::StartSignInFactorRequest>(w, r, [&](const api::StartSignInFactorRequest& req) {
      return s->StartSignInFactor(r.context, req);
    });
  });
  mux->HandleOp("link", "SendSignInFactorCode", [s](ResponseWriter& w, Request& r) {
    Body<api::SendSignInFactorCodeRequest>(w, r, [&](const api::SendSignInFactorCodeRequest& req) {
      return s->SendSignInFactorCode(r.context, req);
    });
  });
  mux->HandleOp("link", "UpdateProfile", [s](ResponseWriter& w, Request& r) {
    Body<api::UpdateProfileRequest>(w, r, [&](const api::UpdateProfileRequest& req) {
      return s->UpdateProfile(r.context, req);
    });
  });
  mux->HandleOp("link", "SignOut", [s](ResponseWriter& w, Request& r) {
    Body<api::SignOutRequest>(
        w, r, [&](const api::SignOutRequest& req) { return s->SignOut(r.context, req); });
  });
  mux->HandleOp("link", "RemoveOwnerData", [s](ResponseWriter& w, Request& r) {
    Body<api::RemoveOwnerDataRequest>(w, r, [&](api::RemoveOwnerDataRequest req) {
      req.Owner = std::string(r.PathValue("owner"));
      return s->RemoveOwnerData(req);
    });
  });
  mux->HandleOp("link", "RevokeAccountDevice", [s](ResponseWriter& w, Request& r) {
    Body<api::RevokeAccountDeviceRequest>(w, r, [&](api::RevokeAccountDeviceRequest req) {
      req.ID = std::string(r.PathValue("id"));
      return s->RevokeDevice(r.context, req);
    });
  });
  mux->HandleOp("link", "ReconnectDevice", [s](ResponseWriter& w, Request& r) {
    Body<api::ReconnectDeviceRequest>(w, r, [&](const api::ReconnectDeviceRequest&) {
      return s->ReconnectDevice(r.context, api::ReconnectDeviceRequest{});
    });
  });
  return mux;
}

}  // namespace quav::link::handler
