/*
 * Binds operation names to methods of the secretary service on a new mux. Routes with a body go
 * through one shared binding with a size limit, while the wait route reads its query by hand
 * because its parameters are optional and have refusals of their own. The mux keeps the bare
 * service pointer in its handlers, so the service has to stay alive as long as requests can come
 * in.
 */
#include "app/module/secretary/handler/handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/mount.h"
#include "app/module/secretary/service/service.h"
#include "base/json.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/secretary.h"
#include "server/api/routes/routes.h"

namespace quav::secretary::handler {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// `after`: a decimal 64-bit integer when present.
std::optional<int64_t> After(const httpapi::Values& query) {
  auto it = query.find("after");
  if (it == query.end()) return std::nullopt;
  // When the parameter is repeated, the first one counts.
  const std::string first = it->second.empty() ? "" : it->second.front();
  std::optional<int64_t> n = base::json::ParseInt64(first);
  // "after=" is refused like "after=x"; leaving the parameter out is the way to give none. A
  // negative number parses and passes here, to be refused by the operation.
  if (first.empty() || !n) throw fail::SecretaryAfterMustInteger();
  return n;
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  using service::Service;
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "secretary");
  on.Path<api::GetSecretaryRequest>("GetSecretary",
                                    [s](Request&, const auto&) { return s->Get(); });
  on.Op<api::WaitSecretaryRequest>(
      "WaitSecretary", [s](ResponseWriter& w, Request& r, const routes::Op&) {
        // The query is parsed inside the callback so that a refusal thrown by After or Int32 is
        // answered just as one thrown by Wait.
        httpapi::Answer(w, [&] {
          const httpapi::Values query = httpapi::ParseQuery(r.raw_query);
          api::WaitSecretaryRequest req;
          req.After = After(query);
          req.WaitMs = httpapi::Int32(query, "wait_ms");
          // The request's context goes along, as this call may be held open for the time asked.
          return s->Wait(r.context, req);
        });
      });
  // The limit is 1048576 bytes, so a body of 1048577 is refused before its JSON is looked at.
  on.Body("OpenSecretary", kBodyLimit, s, &Service::Open);
  on.Body("Reply", kBodyLimit, s, &Service::Reply);
  on.Body("Follow", kBodyLimit, s, &Service::Follow);
  on.Body("Dispatch", kBodyLimit, s, &Service::Dispatch);
  on.Body("DraftReply", kBodyLimit, s, &Service::DraftReply);
  on.Body("DiscardReplyDraft", kBodyLimit, s, &Service::DiscardReplyDraft);
  on.Body("RotateSecretary", kBodyLimit, s, &Service::Rotate);
  // The routes of what is handed to the secretary and of the hand-over draft.
  on.Body("HandToSecretary", kBodyLimit, s, &Service::Hand);
  on.Body("TakeBack", kBodyLimit, s, &Service::TakeBack);
  on.Body("DraftHandover", kBodyLimit, s, &Service::DraftHandover);
  on.Body("DiscardHandoverDraft", kBodyLimit, s, &Service::DiscardHandoverDraft);
  on.Body("JudgeCandidate", kBodyLimit, s, &Service::JudgeCandidate);
  on.Body("HandBackMessage", kBodyLimit, s, &Service::HandBackMessage);
  // Its body, if any, says nothing the operation reads.
  on.Path<api::MakeInboxHostRequest>("MakeInboxHost",
                                     [s](Request&, const auto&) { return s->MakeInboxHost(); });
  return mux;
}

}  // namespace quav::secretary::handler
