#include "app/module/session/service/own_sessions.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "app/module/session/service/reads.h"
#include "app/module/session/service/service.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// The page the service reads, or none after the position without a service.
template <class T, class Read>
port::OwnPage<T> ReadOwn(Service* svc, int64_t after, const Read& of) {
  port::OwnPage<T> out;
  out.next = after;
  if (svc != nullptr) {
    Page<T> got = of(svc->reads());
    out.items = std::move(got.items);
    out.next = got.next;
  }
  return out;
}

}  // namespace

bool OwnSessions::Owns(const std::string& session_id) {
  std::shared_ptr<Service> svc = find_();
  return svc && svc->reads().Holds(session_id);
}

std::optional<std::string> OwnSessions::ProjectOf(const std::string& session_id) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return std::nullopt;
  api::GetSessionRequest req;
  req.ID = session_id;
  try {
    const api::GetSessionResult got = svc->Get(req);
    const std::shared_ptr<api::Session> s = got.Summary ? got.Summary->Session : nullptr;
    return s ? s->ProjectID : "";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

port::OwnPage<api::Message> OwnSessions::MessagesAfter(const std::string& session_id, int64_t after,
                                                       int limit) {
  std::shared_ptr<Service> svc = find_();
  return ReadOwn<api::Message>(svc.get(), after,
                               [&](Reads& r) { return r.MessagesAfter(session_id, after, limit); });
}

port::OwnPage<api::Turn> OwnSessions::TurnsAfter(const std::string& session_id, int64_t after,
                                                 int limit) {
  std::shared_ptr<Service> svc = find_();
  return ReadOwn<api::Turn>(svc.get(), after,
                            [&](Reads& r) { return r.TurnsAfter(session_id, after, limit); });
}

port::OwnPage<api::HeldRequest> OwnSessions::RequestsAfter(const std::string& session_id,
                                                           int64_t after, int limit) {
  std::shared_ptr<Service> svc = find_();
  return ReadOwn<api::HeldRequest>(
      svc.get(), after, [&](Reads& r) { return r.RequestsAfter(session_id, after, limit); });
}

std::vector<std::shared_ptr<api::UsageTurn>> OwnSessions::UsageTurns(base::Time since) {
  std::shared_ptr<Service> svc = find_();
  if (!svc) return {};
  return svc->reads().UsageTurns(since);
}

}  // namespace quav::session::service
