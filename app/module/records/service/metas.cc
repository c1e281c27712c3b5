// Session metas from the copy of the session feed: one meta, the sessions of a subject and the
// work board, each completed with what a person sees of its sessions (from this host's own work
// board, the copied sessions and, for other devices' sessions, the server's live statuses).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/dal/people.h"
#include "app/module/records/service/facts.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/projects_part.h"
#include "app/module/records/service/requests.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/server_ops.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::records::service {

namespace {

using Items = std::vector<std::shared_ptr<api::SubjectSession>>;
// The username of an account id as this host knows it; empty when it does not.
using UsernameOf = std::function<std::string(const std::string& account)>;

// The page size when a request names none. checkBoard validates with it and boardPage applies it,
// so both have to use the same value.
constexpr int kListLimit = 50;
// The most session ids one ask for live statuses carries.
constexpr size_t kStatusBatch = 500;

// Turns a body that does not decode into nullopt, so that a walk over many records skips the bad
// one instead of failing the whole listing. Only base::Error is caught.
template <class R>
std::optional<R> decoded(std::string_view body) {
  try {
    return api::FromJSON<R>(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// An unset filter and one of nothing but white space both become "", which onBoard takes as no
// filter.
std::string trimmed(const std::optional<std::string>& s) {
  return std::string(base::TrimUnicodeSpace(s.value_or("")));
}

// The board's order: work status first, then creation time in milliseconds, then the session id.
// The id separates sessions created in the same millisecond; without it a cursor could not tell
// them apart and a page might repeat or skip one.
cursor::Board boardKey(const api::SessionMeta& m) {
  return {static_cast<int16_t>(m.WorkStatus), stampMs(m.CreatedAt), m.Session};
}

// Decodes with the throwing form on purpose of its callers' next step: a subject that cannot be
// read must raise an error, since a plain false could end as a refusal that no such subject
// exists.
bool takesPart(const port::Login& login, std::string_view subject) {
  const auto s = api::FromJSON<api::Subject>(subject);
  for (const auto& p : s.GetParticipants()) {
    if (p != nullptr && p->Member == login.AccountID) return true;
  }
  return false;
}

// A subject that does not decode counts as not overseen. Callers use this to choose between
// leaving the read to the server and refusing it.
bool oversees(std::string_view subject) {
  std::optional<api::Subject> s = decoded<api::Subject>(subject);
  return s && s->CanManage;
}

// Both conditions are needed: a project without an organisation is answered from the copy even
// when the account manages it.
bool managesOrgProject(std::string_view project) {
  std::optional<api::Project> p = decoded<api::Project>(project);
  return p && p->Org && p->CanManage;
}

// The filters add up: a meta must pass each one that is set. The username lookup may read the
// store, so it comes after the cheaper checks and only when the owner filter is not the account id
// itself.
bool onBoard(const api::SessionMeta& m, const api::ListSessionMetaRequest& req,
             const UsernameOf& username) {
  if (m.Automation) return false;
  if (req.WorkStatus && *req.WorkStatus != m.WorkStatus) return false;
  if (const std::string agent = trimmed(req.Agent); !agent.empty() && agent != m.Agent) {
    return false;
  }
  // The owner may be given as an account id, compared exactly, or as a username, compared without
  // ASCII case. For a meta owned by ac_me whose username is wren, "ac_me", "wren" and " Wren "
  // match but "AC_ME" does not. An owner with no known username matches by id alone.
  if (const std::string owner = trimmed(req.Owner); !owner.empty() && owner != m.Owner) {
    const std::string name = username(m.Owner);
    if (name.empty() || !base::EqualFoldAscii(name, owner)) return false;
  }
  if (const std::string label = trimmed(req.Label); !label.empty()) {
    const auto& labels = m.GetLabels();
    // One matching label is enough, whatever its ASCII case.
    if (std::none_of(labels.begin(), labels.end(),
                     [&](const std::string& l) { return base::EqualFoldAscii(l, label); })) {
      return false;
    }
  }
  return true;
}

void checkBoard(const api::ListSessionMetaRequest& req) {
  // The board's query leaves requests for automation to the server, so their other fields are not
  // judged here.
  if (req.Automation) return;
  if (req.Project && !req.Project->empty()) hostcontract::CheckID("project", *req.Project);
  if (req.Subject && !req.Subject->empty()) hostcontract::CheckID("subject", *req.Subject);
  if (req.WorkStatus) {
    // Statuses 1 to 5 pass; 0 and 6 are refused.
    const auto w = static_cast<int64_t>(*req.WorkStatus);
    if (w < 1 || w > 5) throw fail::RecordsWorkStatusTodoProgressReview();
  }
  // Called for its refusal alone; boardPage takes the limit from the request again and relies on
  // this check having run.
  LimitOf(req.Limit, kListLimit);
}

// Pages metas that have already been filtered. The page owns its items, so they can be moved out
// without touching the caller's list.
api::ListSessionMetaResult boardPage(const std::vector<api::SessionMeta>& metas,
                                     const api::ListSessionMetaRequest& req) {
  const std::optional<cursor::Board> after = CursorOf(req.Cursor, &cursor::ReadBoard);
  const int limit = req.Limit.value_or(kListLimit);
  cursor::Page<api::SessionMeta> page = cursor::BoardPage(metas, &boardKey, after, limit);
  api::ListSessionMetaResult out;
  out.Items.emplace();
  out.Items->reserve(page.items.size());
  for (api::SessionMeta& m : page.items) {
    auto item = std::make_shared<api::SubjectSession>();
    item->Meta = std::make_shared<api::SessionMeta>(std::move(m));
    out.Items->push_back(std::move(item));
  }
  out.Page = std::make_shared<api::PageInfo>();
  // Page is set in each result; a missing NextCursor is what tells the caller that this page is
  // the last.
  if (!page.next.empty()) out.Page->NextCursor = std::move(page.next);
  return out;
}

// The shown record of a session this host runs, from its work board.
std::shared_ptr<api::SessionShown> shownHere(const workboard::Session& s) {
  auto shown = std::make_shared<api::SessionShown>();
  shown->Title = s.Title;
  shown->State = s.State;
  shown->Harness = s.Harness;
  // A zero status is left unset, so that a reader can tell "not known" from a real status.
  if (s.Status != api::SessionStatus{}) shown->Status = s.Status;
  return shown;
}

}  // namespace

// Enters one reader for each of the three session routes. In a query, nullopt leaves the read to
// the server, while a thrown failure is itself the answer; which of the two a branch picks decides
// whether the server gets a say. The complete step runs on the result afterwards and fills in
// titles and statuses.
void Projects::metaReaders(RouteTables& s) {
  CopyRead meta;
  meta.check = checked<api::GetSessionMetaRequest>(
      [](const api::GetSessionMetaRequest& req) { hostcontract::CheckID("id", req.ID); });
  meta.query = readOf<api::GetSessionMetaRequest, api::GetSessionMetaResult>(
      [this](const port::Login& login, const api::GetSessionMetaRequest& req,
             bool) -> std::optional<api::GetSessionMetaResult> {
        std::optional<std::string> body = listings_.record(login.Server, "session", "meta", req.ID);
        if (!body) return std::nullopt;
        api::GetSessionMetaResult out;
        out.Meta = std::make_shared<api::SessionMeta>(api::FromJSON<api::SessionMeta>(*body));
        return out;
      });
  s.copyReads["sessions.GetSessionMeta"] = std::move(meta);

  // The listings read the subjects and projects of the project feed's copy too.
  CopyRead subject;
  subject.also = {"project"};
  subject.check = checked<api::ListSubjectSessionsRequest>(
      [](const api::ListSubjectSessionsRequest& req) { hostcontract::CheckID("id", req.ID); });
  subject.query = readOf<api::ListSubjectSessionsRequest, api::ListSubjectSessionsResult>(
      [this](const port::Login& login, const api::ListSubjectSessionsRequest& req,
             bool) -> std::optional<api::ListSubjectSessionsResult> {
        const int limit = LimitOf(req.Limit, kListLimit);
        const std::optional<cursor::SubjectSession> after =
            CursorOf(req.Cursor, &cursor::ReadSubjectSession);
        std::optional<std::string> body =
            listings_.record(login.Server, "project", "subject", req.ID);
        if (!body) return std::nullopt;
        // Someone who manages the subject without taking part may still see its sessions, but the
        // copy does not decide that and leaves it to the server. Anyone else gets the same refusal
        // as for a subject that does not exist.
        if (!takesPart(login, *body)) {
          if (oversees(*body)) return std::nullopt;
          throw fail::RecordsNoSubjectWithId(req.ID);
        }
        api::ListSubjectSessionsResult out;
        out.Items.emplace();
        out.Page = std::make_shared<api::PageInfo>();
        std::optional<cursor::SubjectSession> last;
        // The paging below needs the walk to give the metas by creation time and id in descending
        // order: it skips down to the cursor and then takes items as they come.
        listings_.eachRecord(
            login.Server, "session", "meta", req.ID, false, 0, [&](std::string_view b, bool) {
              // The callback has no way to end the walk, so once the page is full the remaining
              // records are passed over here.
              if (out.Page->NextCursor) return;
              std::optional<api::SessionMeta> m = decoded<api::SessionMeta>(b);
              if (!m || m->Automation) return;
              const int64_t ms = stampMs(m->CreatedAt);
              // The comparison includes equality because the cursor names the last item already
              // delivered. After the cursor (2000, se_b), the metas (3000, se_a) and (2000, se_b)
              // are skipped, and (2000, se_a) and (1000, se_z) follow.
              if (after && std::tie(ms, m->Session) >= std::tie(after->At, after->ID)) return;
              // Reached only by a match beyond the limit, so a cursor is given just when more
              // follows: with limit 2, three matches give a cursor at the second and two matches
              // give none. The limit must be at least 1, or last would still be empty here.
              if (out.Items->size() == static_cast<size_t>(limit)) {
                out.Page->NextCursor = last->String();
                return;
              }
              // Taken before the meta is moved into the item, since the move may empty its session
              // id.
              last = cursor::SubjectSession{.At = ms, .ID = m->Session};
              auto item = std::make_shared<api::SubjectSession>();
              item->Meta = std::make_shared<api::SessionMeta>(std::move(*m));
              out.Items->push_back(std::move(item));
            });
        return out;
      });
  subject.complete = completed<api::ListSubjectSessionsResult>(
      [this](api::ListSubjectSessionsResult& r, bool fresh) {
        if (r.Items) sessionsShown(*r.Items, fresh);
      });
  s.copyReads["sessions.ListSubjectSessions"] = std::move(subject);

  CopyRead board;
  board.also = {"project"};
  board.check = checked<api::ListSessionMetaRequest>(&checkBoard);
  board.query = readOf<api::ListSessionMetaRequest, api::ListSessionMetaResult>(
      [this](const port::Login& login, const api::ListSessionMetaRequest& req,
             bool stale) -> std::optional<api::ListSessionMetaResult> {
        if (req.Automation) return std::nullopt;
        // The result is dropped; the call is there to refuse a bad cursor before a branch below
        // can leave the read to the server. boardPage reads the cursor again.
        CursorOf(req.Cursor, &cursor::ReadBoard);
        const std::string subject = req.Subject.value_or("");
        const std::string project = req.Project.value_or("");
        std::vector<std::string> subjects;
        auto subjectsOf = [&](const std::string& project_id) {
          listings_.eachRecord(login.Server, "project", "subject", project_id, false, 0,
                               [&](std::string_view b, bool) {
                                 if (auto sj = decoded<api::Subject>(b)) subjects.push_back(sj->ID);
                               });
        };
        if (!subject.empty()) {
          std::optional<std::string> body =
              listings_.record(login.Server, "project", "subject", subject);
          if (!body) return std::nullopt;
          std::optional<api::Subject> sj = decoded<api::Subject>(*body);
          // A subject that does not decode, or that the copy places in another project than the
          // one asked, is not settled here but left to the server.
          if (!sj || (!project.empty() && project != sj->Project)) return std::nullopt;
          if (!takesPart(login, *body)) {
            if (sj->CanManage) return std::nullopt;
            throw fail::RecordsNoSubject(subject);
          }
          subjects.push_back(subject);
        } else if (!project.empty()) {
          std::optional<std::string> body =
              listings_.record(login.Server, "project", "project", project);
          if (!body) return std::nullopt;
          // The manager of an organisation's project is sent to the server for the board, except
          // on a stale read, which takes what the copy has.
          if (!stale && managesOrgProject(*body)) return std::nullopt;
          subjectsOf(project);
        } else {
          std::vector<std::string> projects;
          listings_.eachRecord(login.Server, "project", "project", "", false, 0,
                               [&](std::string_view b, bool) {
                                 // The entry is added before decoding so that an unreadable
                                 // project still counts as one. An empty list then means that the
                                 // copy holds no project at all, and the blank entries are skipped
                                 // below.
                                 projects.emplace_back();
                                 if (auto p = decoded<api::Project>(b)) projects.back() = p->ID;
                               });
          if (projects.empty()) return std::nullopt;
          for (const std::string& p : projects) {
            if (!p.empty()) subjectsOf(p);
          }
        }

        // The usernames of owners, asked once each.
        std::map<std::string, std::string, std::less<>> names;
        // An owner with no known username is remembered as "" and is not looked up again either.
        // Several sessions of one owner cost a single store read.
        UsernameOf username = [&](const std::string& account) {
          auto [it, fresh] = names.try_emplace(account);
          if (fresh) it->second = ownerName(login, account);
          return it->second;
        };
        std::vector<api::SessionMeta> metas;
        // The matching metas of all chosen subjects are gathered before paging, because the board
        // orders by status across subjects while each walk covers one subject.
        for (const std::string& sj : subjects) {
          listings_.eachRecord(login.Server, "session", "meta", sj, false, 0,
                               [&](std::string_view b, bool) {
                                 std::optional<api::SessionMeta> m = decoded<api::SessionMeta>(b);
                                 if (m && onBoard(*m, req, username))
                                   metas.push_back(std::move(*m));
                               });
        }
        return boardPage(metas, req);
      });
  board.complete =
      completed<api::ListSessionMetaResult>([this](api::ListSessionMetaResult& r, bool fresh) {
        if (r.Items) sessionsShown(*r.Items, fresh);
      });
  s.copyReads["sessions.ListSessionMeta"] = std::move(board);
}

// The signed-in account's name comes from the login without a store read; others come from the
// copied people. A missing person, an unreadable record and a failed read all give "", which
// onBoard treats as no match by name.
std::string Projects::ownerName(const port::Login& login, const std::string& account) {
  if (account == login.AccountID) return login.Username;
  std::string name;
  try {
    st_.Read([&](store::Tx& tx) {
      if (std::optional<std::string> body = dal::Person(tx, login.Server, account)) {
        if (auto p = decoded<api::Person>(*body)) name = p->Username;
      }
    });
  } catch (const base::Error&) {
    // Not known here: only the id matches.
  }
  return name;
}

// Works in a fixed order: drop this device's sessions that are gone, set the titles, then ask for
// live statuses. statused asks only for items that have a shown record, so titled has to run
// first.
void Projects::sessionsShown(Items& items, bool live) {
  const std::string& here = st_.DeviceID();
  workboard::Board* board = opt_.Board;
  // Until the board has published its sessions, one missing from it may just not be listed yet, so
  // nothing is removed on that ground.
  const bool published = board != nullptr && board->Sessions().Published;
  if (published) {
    // This runs after the page was cut, so a page may hold fewer items than its limit and still
    // carry a cursor. The cursor, not the item count, tells whether more follows.
    std::erase_if(items, [&](const std::shared_ptr<api::SubjectSession>& it) {
      return it != nullptr && it->Meta != nullptr && it->Meta->Device == here &&
             !board->Session(it->Meta->Session);
    });
  }
  port::Login login;
  // With no login there is no server to look records up under; the items stay as they are, without
  // failing the read.
  try {
    login = opt_.Login->CurrentLogin();
  } catch (...) {
    return;
  }
  titled(items, login);
  if (live && opt_.Server != nullptr) statused(items, login);
}

// This device's sessions take their shown record from the work board, those of other devices from
// the copied session. Whatever cannot be found or read leaves the item's present record in place.
void Projects::titled(Items& items, const port::Login& login) {
  const std::string& here = st_.DeviceID();
  workboard::Board* board = opt_.Board;
  for (const std::shared_ptr<api::SubjectSession>& it : items) {
    if (it == nullptr || it->Meta == nullptr) continue;
    const api::SessionMeta& m = *it->Meta;
    if (m.Device == here) {
      if (board == nullptr) continue;
      if (std::optional<workboard::Session> s = board->Session(m.Session)) {
        // A published board that lacks the session clears the record. sessionsShown has usually
        // dropped such items before, but SessionTitle calls this method directly and would
        // otherwise have no such step.
        it->Shown = shownHere(*s);
      } else if (board->Sessions().Published) {
        it->Shown = nullptr;
      }
      continue;
    }
    std::optional<std::string> body;
    try {
      // Copied sessions are keyed by device and session together, as in "dev_1/se_1".
      body = listings_.record(login.Server, "session", "session", m.Device + "/" + m.Session);
    } catch (const base::Error&) {
      continue;
    }
    if (!body) continue;
    std::optional<api::Session> s = decoded<api::Session>(*body);
    if (!s) continue;
    auto shown = std::make_shared<api::SessionShown>();
    shown->Title = s->Title;
    shown->State = s->State;
    shown->Harness = s->Harness;
    // The copied session supplies title, state and harness but its status is not used. A status
    // that the item already had is carried over, and statused then does not ask for it again.
    if (it->Shown != nullptr) shown->Status = it->Shown->Status;
    it->Shown = std::move(shown);
  }
}

// Fills in the statuses of other devices' sessions that have a shown record without one. This is
// best effort: what the server does not answer stays unset.
void Projects::statused(Items& items, const port::Login& login) {
  const std::string& here = st_.DeviceID();
  std::vector<std::string> ids;
  // Holds plain pointers into items, which stay valid because the list is not changed in this
  // method.
  std::map<std::string, api::SubjectSession*, std::less<>> asked;
  for (const std::shared_ptr<api::SubjectSession>& it : items) {
    if (it == nullptr || it->Meta == nullptr || it->Meta->Device == here) continue;
    if (it->Shown == nullptr || it->Shown->Status) continue;
    // An id is asked once; if two items share it, the first one receives the status.
    if (asked.try_emplace(it->Meta->Session, it.get()).second) ids.push_back(it->Meta->Session);
  }
  // With 1200 ids the ranges are 0 to 500, 500 to 1000 and 1000 to 1200. Each ask gets a timeout
  // of its own, so the whole loop can take several times the options' Timeout.
  for (size_t from = 0; from < ids.size(); from += kStatusBatch) {
    api::ListSessionCopiesRequest req;
    const size_t to = std::min(ids.size(), from + kStatusBatch);
    req.Ids.emplace(ids.begin() + static_cast<std::ptrdiff_t>(from),
                    ids.begin() + static_cast<std::ptrdiff_t>(to));
    std::shared_ptr<api::ListSessionCopiesResult> got;
    try {
      got = opt_.Server->ListSessionCopies(base::Context().WithTimeout(opt_.Timeout), login.Server,
                                           login.Token, req);
    } catch (...) {
      // The first failure ends the asking. Statuses from earlier batches are kept, and the caller
      // still gets its listing.
      return;
    }
    for (const auto& c : got->GetItems()) {
      if (c == nullptr) continue;
      auto found = asked.find(c->Session);
      // The ask carries session ids without devices, so an answer is used only if its device is
      // the one in the meta. Shown is not null here, as items without it were never put in asked.
      if (found == asked.end() || found->second->Meta->Device != c->Device) continue;
      found->second->Shown->Status = c->Status;
    }
  }
}

// The title as this host knows it, from the copy and the work board without a server call. Each
// failure on the way, from a missing login to an unreadable meta, gives "".
std::string Projects::SessionTitle(std::string_view server, std::string_view session_id) {
  port::Login login;
  try {
    login = opt_.Login->CurrentLogin();
  } catch (...) {
    return "";
  }
  // titled looks up copied sessions under the login's server, so the server asked for replaces the
  // one signed in to.
  login.Server = std::string(server);
  Items items;
  try {
    std::optional<std::string> body = listings_.record(server, "session", "meta", session_id);
    if (!body) return "";
    std::optional<api::SessionMeta> m = decoded<api::SessionMeta>(*body);
    if (!m) return "";
    items.push_back(std::make_shared<api::SubjectSession>());
    items.back()->Meta = std::make_shared<api::SessionMeta>(std::move(*m));
  } catch (const base::Error&) {
    return "";
  }
  // Calls titled and not sessionsShown, which could erase the only item and leave back() with
  // nothing to refer to, or ask the server for a status that is not needed here.
  titled(items, login);
  return items.back()->Shown != nullptr ? items.back()->Shown->Title : "";
}

// This and the two reads below go through serving_ under the operations that metaReaders enters by
// name, so their checks and completion belong in the table, not here.
api::GetSessionMetaResult Projects::GetSessionMeta(const api::GetSessionMetaRequest& req) {
  return readTyped(serving_, ops::sessions::GetSessionMeta, req);
}

api::ListSubjectSessionsResult Projects::ListSubjectSessions(
    const api::ListSubjectSessionsRequest& req) {
  return readTyped(serving_, ops::sessions::ListSubjectSessions, req);
}

api::ListSessionMetaResult Projects::ListSessionMeta(const api::ListSessionMetaRequest& req) {
  return readTyped(serving_, ops::sessions::ListSessionMeta, req);
}

}  // namespace quav::records::service
