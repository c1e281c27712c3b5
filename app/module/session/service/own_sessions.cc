/*
 * Answers reads of this host's own sessions by handing each call to the session service it was
 * built over. The paged reads and the usage turns come from the service's reader, with pages moved
 * into the records' own page type, while the project look-up goes through the service's sessions
 * call. Nothing is kept between calls.
 */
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

// The page the service reads, as the records take it.
template <class T>
port::OwnPage<T> OwnPageOf(Page<T> got) {
  port::OwnPage<T> out;
  out.items = std::move(got.items);
  out.next = got.next;
  return out;
}

}  // namespace

bool OwnSessions::Owns(const std::string& session_id) { return svc_.reads().Holds(session_id); }

std::optional<std::string> OwnSessions::ProjectOf(const std::string& session_id) {
  api::GetSessionRequest req;
  req.ID = session_id;
  try {
    const api::GetSessionResult got = svc_.sessions().Get(req);
    const std::shared_ptr<api::Session> s = got.Summary ? got.Summary->Session : nullptr;
    // An answer without a summary or session gives an empty string, not nullopt, so a caller can
    // tell "read, but no project" from "could not be read".
    return s ? s->ProjectID : "";
  } catch (const std::exception&) {
    // Any standard exception ends here, so a session that is missing and a read that failed look
    // the same to the caller.
    return std::nullopt;
  }
}

port::OwnPage<api::Message> OwnSessions::MessagesAfter(const std::string& session_id, int64_t after,
                                                       int limit) {
  return OwnPageOf(svc_.reads().MessagesAfter(session_id, after, limit));
}

port::OwnPage<api::Turn> OwnSessions::TurnsAfter(const std::string& session_id, int64_t after,
                                                 int limit) {
  return OwnPageOf(svc_.reads().TurnsAfter(session_id, after, limit));
}

port::OwnPage<api::HeldRequest> OwnSessions::RequestsAfter(const std::string& session_id,
                                                           int64_t after, int limit) {
  return OwnPageOf(svc_.reads().RequestsAfter(session_id, after, limit));
}

std::vector<std::shared_ptr<api::UsageTurn>> OwnSessions::UsageTurns(base::Time since) {
  return svc_.reads().UsageTurns(since);
}

}  // namespace quav::session::service
