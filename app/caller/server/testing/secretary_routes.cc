/*
 * Turns one HTTP request into a device call and blocks until the device answers or the wait runs
 * out. The handler checks the token, asks for the current host device, passes the request body on
 * through DeviceCalls, then maps the outcome to a reply. It keeps no state of its own beyond the
 * captured calls, host and wait.
 */
#include "app/caller/server/testing/secretary_routes.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/status.h"

namespace quav::server::testing {

SecretaryRoutes::SecretaryRoutes(AccountServer& server, DeviceCalls& calls,
                                 std::function<std::string()> host, base::Duration wait) {
  server.On("devices", "DiscardAccountSecretaryDraft",
            [&calls, host = std::move(host), wait](const Request& r) {
              if (r.header.Get("Authorization").empty()) {
                return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
              }
              // Looked up on every request, so a change of host device takes effect with the next
              // discard.
              const std::string device = host();
              if (device.empty()) {
                return Reply::Refused(400, api::Code::FAILED_PRECONDITION,
                                      "no device hosts the secretary");
              }
              // The id returned here ties the Await below to this very call.
              const std::string id = calls.Call(device, "secretary.draft-discard", r.body);
              std::optional<api::AnswerDeviceCallRequest> got =
                  calls.Await(base::Context().WithTimeout(wait), id);
              if (!got) {
                return Reply::Refused(503, api::Code::UNAVAILABLE,
                                      "the device hosting the secretary did not answer in time");
              }
              if (got->Error) {
                // Stands when the device's code is a string CodeFromString throws on, so an
                // unknown code becomes a refusal instead of an exception leaving the handler.
                api::Code code = api::Code::UNAVAILABLE;
                try {
                  code = api::CodeFromString(got->Error->Code);
                } catch (const std::exception&) {
                  code = api::Code::UNAVAILABLE;
                }
                // The HTTP status is derived from the code, while the device's message and reason
                // pass through unchanged.
                return Reply::Refused(api::HTTPStatus(code), code, got->Error->Message, "", 0,
                                      got->Error->Reason);
              }
              return Reply::Json(got->GetAnswer());
            });
}

}  // namespace quav::server::testing
