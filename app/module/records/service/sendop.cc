// A session op sent by a neighbouring module, served here as the host serves a person's client
// at the op's route: kept for the signed-out local owner, else passed to the account server.
#include <string>

#include "app/module/records/service/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

api::SessionOpResult Service::SendOp(const api::SendSessionOpRequest& req) {
  const routes::Op& op = *ops::sessions::SendSessionOp;
  const std::string body = api::ToJSON(req);
  // The host part only makes the target a URL; the op's own path is what is served.
  base::http::Request r = base::http::Request::Make(
      std::string(op.Method), "http://quav.invalid" + std::string(op.Path), body);
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Accept", "application/json");
  // Its own 30 seconds, whatever the caller's.
  r.context = base::Context().WithTimeout(30 * base::kSecond);
  base::http::RecordingWriter w;
  Serve(w, r, op, body);
  const int status = w.status() == 0 ? 200 : w.status();
  if (status >= 200 && status <= 299) return api::FromJSON<api::SessionOpResult>(w.body());
  api::ErrorResponse envelope;
  try {
    envelope = api::FromJSON<api::ErrorResponse>(w.body());
  } catch (const base::Error&) {
    throw base::Error("records: the session op was answered " + std::to_string(status) +
                      " without a failure");
  }
  if (std::optional<fail::Error> typed = fail::FromContract(envelope.Error.get())) throw *typed;
  throw base::Error("records: the session op was answered " + std::to_string(status) +
                    " without a failure");
}

}  // namespace quav::records::service
