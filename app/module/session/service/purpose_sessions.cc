// The sessions of one purpose: the service's own requests, each made as the module asks it.
#include "app/module/session/service/purpose_sessions.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// Answers the calls of one purpose by building a request, or passing the arguments straight on, to
// the part of the service that does the work. Where a method takes a command id, Meta wraps it as
// the request's write metadata or the id is handed over as it is. purpose_ matters in ListOwn,
// CreateOwn and Own; the others act on the session id they are given without comparing its
// purpose. What a part throws reaches the caller, except in AskHandoff.
std::shared_ptr<api::WriteMeta> Meta(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

}  // namespace

std::vector<std::shared_ptr<api::SessionSummary>> PurposeSessions::ListOwn(int limit) {
  api::ListSessionsRequest req;
  // The limit goes on as given, so its range is for ListPurpose to judge.
  req.Limit = limit;
  req.State = api::SessionState::ACTIVE;
  api::ListSessionsResult got = svc_.sessions().ListPurpose(purpose_, req);
  return got.GetItems();
}

std::shared_ptr<api::SessionSummary> PurposeSessions::CreateOwn(const std::string& id,
                                                                const std::string& title,
                                                                const std::string& dir,
                                                                const std::string& harness) {
  api::CreateSessionRequest req;
  req.WriteMeta = Meta(id);
  req.Title = title;
  // The purpose travels in the Spec beside the request, so it comes from this object and cannot be
  // set by the arguments.
  Spec spec;
  spec.Purpose = purpose_;
  spec.Workdir = dir;
  spec.Harness = harness;
  api::CreateSessionResult got = svc_.sessions().CreateAs(req, spec);
  // Only Session is filled in; whatever else a summary can carry keeps its default here.
  auto out = std::make_shared<api::SessionSummary>();
  out->Session = got.Session;
  return out;
}

void PurposeSessions::Open(const std::string& id, const std::string& sid) {
  api::OpenSessionRequest req;
  req.WriteMeta = Meta(id);
  req.ID = sid;
  svc_.openings().Open(req);
}

void PurposeSessions::Shutdown(const std::string& id, const std::string& sid) {
  api::ShutdownSessionRequest req;
  req.WriteMeta = Meta(id);
  req.ID = sid;
  svc_.runEngine().Shutdown(req);
}

void PurposeSessions::Archive(const std::string& id, const std::string& sid) {
  api::SessionMoveRequest req;
  req.WriteMeta = Meta(id);
  req.ID = sid;
  svc_.archiving().Archive(req);
}

std::function<void()> PurposeSessions::HoldSession(const std::string& sid) {
  // Nothing here remembers the returned function, so the caller must keep it.
  return svc_.holders().HoldSession(sid);
}

bool PurposeSessions::AtPrompt(const std::string& sid) { return svc_.AtPrompt(sid); }

std::shared_ptr<const base::Signal> PurposeSessions::Changed() { return svc_.statuses().Changed(); }

std::optional<int64_t> PurposeSessions::ContextTokens(const std::string& sid) {
  auto [tokens, known] = svc_.delivery().ContextTokens(sid);
  // A known count of 0 comes back as 0 and an unknown one as nullopt, so test the optional itself,
  // not its value.
  return known ? std::optional<int64_t>(tokens) : std::nullopt;
}

void PurposeSessions::SubmitHost(const std::string& id, const std::string& sid,
                                 const std::string& kind, const std::string& ref,
                                 const std::string& text) {
  svc_.delivery().SubmitHost(id, sid, kind, ref, text);
}

std::vector<std::shared_ptr<api::WaitingItem>> PurposeSessions::ListWaiting() {
  // The request is a default one: this method does not narrow the list to purpose_.
  return svc_.statuses().ListWaiting(api::ListWaitingRequest{}).GetItems();
}

std::string PurposeSessions::AskHandoff(const std::string& id, const std::string& sid,
                                        const std::string& subject, base::Duration prompt_wait,
                                        base::Duration answer_wait) {
  try {
    // There is no caller's context to pass on, so the two waits are the only limits handed over
    // here.
    return svc_.handoffs().AskHandoff(base::Context(), id, sid, subject, prompt_wait, answer_wait);
  } catch (const std::exception&) {
    // The host began to leave, or the run is not (or no longer) up: no hand-off came, as the
    // caller reads an empty one.
    return "";
  }
}

void PurposeSessions::Compact(const std::string& sid) { svc_.commands().Compact(sid); }

api::ListMessagesResult PurposeSessions::ListMessages(const api::ListMessagesRequest& req) {
  // With no caller's context, a long poll ends when a message shows, when WaitMs runs out or when
  // the service's own context stops.
  return svc_.reads().ListMessages(base::Context(), req);
}

void PurposeSessions::RestartIdle(const std::string& id, const std::string& sid,
                                  const std::string& runtime_id) {
  svc_.idleRestart().RestartIdle(id, sid, runtime_id);
}

void PurposeSessions::SendMessage(const std::string& id, const std::string& sid,
                                  const std::string& text) {
  api::SendMessageRequest req;
  req.WriteMeta = Meta(id);
  req.ID = sid;
  req.Text = text;
  svc_.delivery().SendMessage(req);
}

std::shared_ptr<api::SessionSummary> PurposeSessions::Get(const std::string& sid) {
  api::GetSessionRequest req;
  req.ID = sid;
  return svc_.sessions().Get(req).Summary;
}

bool PurposeSessions::Own(const std::string& sid) {
  // Asked anew on each call, with nothing cached, and matched as an exact string.
  return svc_.sessions().Purpose(sid) == purpose_;
}

api::CreateSessionResult PurposeSessions::Create(const api::CreateSessionRequest& req) {
  // Unlike CreateOwn, this sends the request untouched and adds no Spec, so purpose_ plays no part
  // in it.
  return svc_.sessions().Create(req);
}

}  // namespace quav::session::service
