// Stand-ins for the records views' operations that have not landed yet: each is refused
// UNAVAILABLE, naming its operation. The work that builds an operation deletes its stand-in here.
#include "app/module/records/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

api::SessionOpResult Service::SendSessionOp(const api::SendSessionOpRequest&) {
  throw fail::RecordsHostDoesNotServe("sessions.SendSessionOp");
}

api::GetSessionOpResult Service::GetSessionOp(const api::GetSessionOpRequest&) {
  throw fail::RecordsHostDoesNotServe("sessions.GetSessionOp");
}

}  // namespace quav::records::service
