// Session references: the other sessions a person's message points at. Each is looked up on this
// device first; a session of another device is asked of the account server, whose copy also
// decides whether this account may read it. The message stores the ids and titles; the agent is
// given the fuller description as the refs block.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/port/errors.h"
#include "app/port/heard.h"
#include "app/port/server.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::session::service {

namespace {

constexpr int64_t kSessionRefsMax = 10;

// "se_" and 32 lowercase hex digits.
bool IsSessionID(std::string_view id) {
  if (id.size() != 35 || !id.starts_with("se_")) return false;
  for (char c : id.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<Mentions::PointedAt> Mentions::referenced(const std::string& session_id,
                                                        const RefEntries& entries) {
  if (entries.empty()) return std::nullopt;
  checkRefs(session_id, entries);
  PointedAt p;
  for (const auto& e : entries) {
    harness::SessionRef ref = sessionRefOf(e->ID);
    p.stored.push_back(model::SessionRef{ref.ID, ref.Title});
    p.given.push_back(std::move(ref));
  }
  return p;
}

void Mentions::checkRefs(const std::string& session_id, const RefEntries& entries) {
  if (entries.size() > static_cast<size_t>(kSessionRefsMax)) {
    throw fail::SessionTooManySessionRefs(kSessionRefsMax);
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    if (!e || !IsSessionID(e->ID)) throw fail::SessionRefIdMalformed();
    if (e->ID == session_id) throw fail::SessionRefToOwnSession();
    if (!seen.insert(e->ID).second) throw fail::SessionNamedTwice(e->ID);
  }
}

harness::SessionRef Mentions::sessionRefOf(const std::string& id) {
  std::optional<model::Session> row;
  st_->Read([&](store::Tx& tx) { row = dal::GetSession(tx, id); });
  harness::SessionRef ref;
  ref.ID = id;
  if (row) {
    ref.Title = row->Title;
    ref.Project = row->ProjectID;
    ref.Subject = row->SubjectID;
    ref.Agent = row->AgentName;
    ref.Device = devc_;
    try {
      ref.Owner = reports_.login().Username;
    } catch (const std::exception&) {
      // Signed out: this device's sessions are still there to point at, owned by nobody named.
    }
    return ref;
  }

  port::Login l;
  try {
    l = reports_.login();
  } catch (const std::exception&) {
    throw fail::SessionOnAnotherDevice(id).Because(std::current_exception());
  }
  if (opt_.Server == nullptr) throw fail::SessionServerCannotReachedCheck(id);
  api::GetSessionCopyRequest req;
  req.Session = id;
  // The status of the answer that came, so that a server that answered (a refusal, or what does
  // not read) is told from one that did not.
  std::optional<int> status;
  port::Heard heard(*opt_.Server, [&status](std::string_view, const port::ServerAnswer& a) {
    status = a.Status;
  });
  api::GetSessionCopyResult copy;
  try {
    copy = *heard.GetSessionCopy(ctx_.WithTimeout(opt_.Timeout), l.Server, l.Token, req);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    if (!status) {
      if (base::Is(err, port::ErrNoAnswer)) {
        throw fail::SessionServerCannotReachedCheck(id).Because(err);
      }
      throw fail::SessionServerReadCheckFailed(id, err).Because(err);
    }
    if (*status == 404) throw fail::SessionNoReadableSession(id);
    if (*status < 200 || *status > 299) {
      throw fail::SessionServerReadCheckBadStatus(id, *status);
    }
    throw fail::SessionServerReadCheckUnreadable(id).Because(err);
  }
  if (!copy.Session) throw fail::SessionServerReadCheckUnreadable(id);
  ref.Title = copy.Session->Title;
  ref.Project = copy.Session->ProjectID;
  ref.Subject = copy.Session->SubjectID.value_or("");
  ref.Agent = copy.Session->AgentName.value_or("");
  ref.Device = copy.Device;
  // Only the session's owner is named as its owner; a reader or operator is not.
  if (copy.Level == api::SessionCopyLevel::OWNER) ref.Owner = l.Username;
  return ref;
}

void Mentions::refsOn(model::Message& m, const std::optional<PointedAt>& pointed) {
  if (!pointed) return;
  m.SessionRefs = pointed->stored.empty() ? "" : model::JSONText(pointed->stored);
  if (pointed->people) {
    m.People = pointed->people->stored.empty() ? "" : model::JSONText(pointed->people->stored);
  }
}

}  // namespace quav::session::service
