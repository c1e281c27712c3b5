/*
 * Turns a failure into a typed error, then into a status, a request id and a JSON body; the
 * exception form of Respond passes through Typed first.
 */
#include "server/api/apierror/apierror.h"

#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/status.h"

namespace quav::apierror {

fail::Error Typed(const std::exception_ptr& failure) {
  if (const fail::Error* typed = base::As<fail::Error>(failure)) return *typed;
  if (!failure) return fail::CommonInternal();
  return fail::CommonInternal().Because(failure);
}

Answer Respond(const fail::Error& error) {
  api::ErrorResponse response;
  response.Error = error.Contract();
  response.RequestID = api::NewRequestID();
  // The id made above goes into both the body and the answer, so the two match.
  return Answer{api::HTTPStatus(error.Code()), *response.RequestID, api::ToJSON(response)};
}

Answer Respond(const std::exception_ptr& failure) { return Respond(Typed(failure)); }

}  // namespace quav::apierror
