#include "app/module/secretary/handler/handler.h"

#include <optional>
#include <string>
#include <string_view>

#include "app/internal/httpapi/httpapi.h"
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
  const std::string first = it->second.empty() ? "" : it->second.front();
  std::optional<int64_t> n = base::json::ParseInt64(first);
  if (first.empty() || !n) throw fail::SecretaryAfterMustInteger();
  return n;
}

// A POST route: its body read into Req, then the call's answer.
template <class Req, class F>
void Post(routes::Mux& mux, const char* op, F call) {
  mux.HandleOp("secretary", op, [call](ResponseWriter& w, Request& r) {
    Req req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return call(req); });
  });
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  mux->HandleOp("secretary", "GetSecretary",
                [s](ResponseWriter& w, Request&) { httpapi::Answer(w, [&] { return s->Get(); }); });
  mux->HandleOp("secretary", "WaitSecretary", [s](ResponseWriter& w, Request& r) {
    httpapi::Answer(w, [&] {
      const httpapi::Values query = httpapi::ParseQuery(r.raw_query);
      api::WaitSecretaryRequest req;
      req.After = After(query);
      req.WaitMs = httpapi::Int32(query, "wait_ms");
      return s->Wait(r.context, req);
    });
  });
  mux->HandleOp("secretary", "OpenSecretary", [s](ResponseWriter& w, Request& r) {
    api::OpenSecretaryRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->Open(req); });
  });
  mux->HandleOp("secretary", "Reply", [s](ResponseWriter& w, Request& r) {
    api::ReplyRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->Reply(req); });
  });
  mux->HandleOp("secretary", "Follow", [s](ResponseWriter& w, Request& r) {
    api::FollowRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->Follow(req); });
  });
  mux->HandleOp("secretary", "Dispatch", [s](ResponseWriter& w, Request& r) {
    api::DispatchRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->Dispatch(req); });
  });
  mux->HandleOp("secretary", "DraftReply", [s](ResponseWriter& w, Request& r) {
    api::DraftReplyRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->DraftReply(req); });
  });
  mux->HandleOp("secretary", "DiscardReplyDraft", [s](ResponseWriter& w, Request& r) {
    api::DiscardReplyDraftRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->DiscardReplyDraft(req); });
  });
  mux->HandleOp("secretary", "RotateSecretary", [s](ResponseWriter& w, Request& r) {
    api::RotateSecretaryRequest req;
    if (!httpapi::DecodeUpTo(w, r, &req, kBodyLimit)) return;
    httpapi::Answer(w, [&] { return s->Rotate(req); });
  });
  // The routes of what is handed to the secretary and of the hand-over draft.
  Post<api::HandToSecretaryRequest>(*mux, "HandToSecretary", [s](auto& q) { return s->Hand(q); });
  Post<api::TakeBackRequest>(*mux, "TakeBack", [s](auto& q) { return s->TakeBack(q); });
  Post<api::DraftHandoverRequest>(*mux, "DraftHandover",
                                  [s](auto& q) { return s->DraftHandover(q); });
  Post<api::DiscardHandoverDraftRequest>(*mux, "DiscardHandoverDraft",
                                         [s](auto& q) { return s->DiscardHandoverDraft(q); });
  Post<api::JudgeCandidateRequest>(*mux, "JudgeCandidate",
                                   [s](auto& q) { return s->JudgeCandidate(q); });
  Post<api::HandBackMessageRequest>(*mux, "HandBackMessage",
                                    [s](auto& q) { return s->HandBackMessage(q); });
  mux->HandleOp("secretary", "MakeInboxHost", [s](ResponseWriter& w, Request&) {
    httpapi::Answer(w, [&] { return s->MakeInboxHost(); });
  });
  return mux;
}

}  // namespace quav::secretary::handler
