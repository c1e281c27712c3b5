// The account's memories from the copy: the listing and the read of one memory answer from the
// copy when it can answer exactly, and leave to the server what it judges better (a session's
// reach on an ordinary read, a subject the person is not in, organisations' memories), and the
// reach test of a session's place that the memory recall applies to what it chose.
#include "app/module/records/service/memories.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/memories_part.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/requests.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/server.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

// ListMemories and GetMemory hand their requests to readTyped, and readers registers the functions
// that answer them from the copy, memoriesCopy and oneMemoryCopy. Both take the login and a stale
// flag, fetch records through listings_ and return nullopt to leave the answer to the server. The
// stale flag widens what they answer themselves, with sessionReach standing in for the server's
// judgement of a session. SessionMemories applies the same reach test to ids its caller has
// already chosen.
constexpr int kMemoriesPage = 50;

// An absent body and one that does not parse both come back as nullopt, so callers treat a damaged
// record as a missing one.
template <class R>
std::optional<R> decoded(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  try {
    return api::FromJSON<R>(*body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// An id given as an empty string counts as not given.
bool named(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

// One tag for each filter the request sets, so scope 3 with project p1 gives l:3 and p:p1. Scope 0
// sets no filter.
std::vector<std::string> listTags(const api::ListMemoriesRequest& req) {
  std::vector<std::string> tags;
  if (req.Scope && static_cast<int64_t>(*req.Scope) != 0) {
    tags.push_back(fmt::format("l:{}", static_cast<int64_t>(*req.Scope)));
  }
  if (named(req.ProjectID)) tags.push_back("p:" + *req.ProjectID);
  if (named(req.OrgID)) tags.push_back("o:" + *req.OrgID);
  if (named(req.SubjectID)) tags.push_back("j:" + *req.SubjectID);
  return tags;
}

// Builds the test once from the session's meta and project records; it holds its own copies, so it
// can be applied to many memories without further lookups. The subject argument counts only when
// no meta can be read: the test then passes everything if subject is empty and nothing if it is
// named. With a meta, the session's own subject is used.
std::function<bool(const api::Memory&)> Memories::sessionReach(const std::string& server,
                                                               const std::string& session,
                                                               const std::string& subject) {
  std::optional<api::SessionMeta> meta;
  if (!session.empty()) {
    try {
      meta = decoded<api::SessionMeta>(listings_.record(server, "session", "meta", session));
    } catch (const std::exception&) {
    }
  }
  if (!meta) {
    const bool every = subject.empty();
    return [every](const api::Memory&) { return every; };
  }
  std::string org;
  try {
    if (auto project =
            decoded<api::Project>(listings_.record(server, "project", "project", meta->Project))) {
      // A session in a project without an organisation reaches every memory, whatever its scope.
      if (!project->Org || project->Org->empty()) {
        return [](const api::Memory&) { return true; };
      }
      // An organisation that does not resolve leaves org empty, as does a project that cannot be
      // read; the test below then goes by project and subject alone.
      org = listings_.orgID(server, *project->Org).value_or("");
    }
  } catch (const std::exception&) {
  }
  return [org, project = meta->Project, subject = meta->Subject](const api::Memory& m) {
    // The check for empty matters: an unresolved organisation would otherwise equal the missing
    // OrgID of a memory that has none.
    const bool same_org = !org.empty() && m.OrgID.value_or("") == org;
    // A memory without a scope counts as scope 1, which falls to the default and is not reached.
    // With org unresolved, a scope 3 memory of project p1 is reached only from a session in p1.
    switch (m.Scope ? static_cast<int64_t>(*m.Scope) : 1) {
      case 2:
        return same_org;
      case 3:
        return same_org || m.ProjectID.value_or("") == project;
      case 4:
        return same_org || m.SubjectID.value_or("") == subject;
      default:
        return false;
    }
  };
}

// True leaves the listing to the server. The subject test holds for stale reads too, while the
// organisation test is skipped for them.
bool Memories::beyondCopy(const port::Login& login, const api::ListMemoriesRequest& req,
                          bool stale) {
  if (named(req.SubjectID)) {
    // A subject that is missing from the copy or does not parse decides nothing here, and the
    // checks go on.
    if (auto s = decoded<api::Subject>(
            listings_.record(login.Server, "project", "subject", *req.SubjectID))) {
      bool in = false;
      for (const auto& p : s->GetParticipants()) in = in || (p && p->Member == login.AccountID);
      if (!in) return true;
    }
  }
  if (stale) return false;
  bool orgs = false;
  listings_.eachRecord(login.Server, "project", "project", "", true, 0,
                       [&](std::string_view body, bool) {
                         // The callback has no way to end the walk, so once one project with an
                         // organisation is found the rest are passed over without being parsed.
                         if (orgs) return;
                         try {
                           auto p = api::FromJSON<api::Project>(body);
                           orgs = p.Org && !p.Org->empty();
                         } catch (const base::Error&) {
                         }
                       });
  return orgs;
}

// An unknown state is refused before anything else is decided, even for a listing that would be
// left to the server. A session filter on a read that is not stale returns before the ids are
// checked.
std::optional<api::ListMemoriesResult> Memories::memoriesCopy(const port::Login& login,
                                                              const api::ListMemoriesRequest& req,
                                                              bool stale) {
  const int limit = LimitOf(req.Limit, kMemoriesPage);
  int64_t state = req.State ? static_cast<int64_t>(*req.State) : 0;
  // An absent state and 0 both mean 1.
  if (state == 0) state = 1;
  if (state != 1 && state != 2) throw fail::RecordsUnknownState(state);
  if ((named(req.SessionID) || named(req.LearnedIn)) && !stale) return std::nullopt;
  const std::pair<const char*, const std::optional<std::string>*> ids[] = {
      {"session_id", &req.SessionID},
      {"learned_in", &req.LearnedIn},
      {"project_id", &req.ProjectID},
      {"org_id", &req.OrgID},
      {"subject_id", &req.SubjectID}};
  for (const auto& [field, id] : ids) {
    // The test is for presence, not for named, so an id given as an empty string is checked as
    // well.
    if (*id) hostcontract::CheckID(field, **id);
  }
  const std::optional<At> at = Listings::atCursor(req.Cursor);
  if (beyondCopy(login, req, stale)) return std::nullopt;

  std::vector<std::string> framed;
  // The newlines mark where a tag begins and ends: framed, p:p1 is not a piece of a framed p:p10.
  for (const std::string& tag : listTags(req)) framed.push_back("\n" + tag + "\n");
  Page page = listings_.page(login.Server, "memory", "memory", "", dal::MemoriesIn(state, framed),
                             at, limit);

  std::function<bool(const api::Memory&)> reach = [](const api::Memory&) { return true; };
  // With both ids given, the session decides the reach, and LearnedIn still filters in the loop
  // below.
  if (named(req.SessionID)) {
    reach = sessionReach(login.Server, *req.SessionID, "");
  } else if (named(req.LearnedIn)) {
    reach = sessionReach(login.Server, *req.LearnedIn, "");
  }
  api::ListMemoriesResult out;
  // Set even when nothing passes, so the answer carries an empty list and not an absent one.
  out.Items.emplace();
  for (const std::string& body : page.bodies) {
    std::optional<api::Memory> m = decoded<api::Memory>(body);
    if (!m) continue;
    // These filters run after the page was cut to its limit, so a page can hold fewer items than
    // asked, or none, and still have a next cursor.
    if (named(req.LearnedIn) && m->LearnedIn.value_or("") != *req.LearnedIn) continue;
    if (!reach(*m)) continue;
    out.Items->push_back(std::make_shared<api::Memory>(std::move(*m)));
  }
  out.Page = std::make_shared<api::PageInfo>();
  // The cursor comes from the page as read, not from the last item kept, so filtered memories are
  // not read again.
  if (page.next) out.Page->NextCursor = page.next->cursor();
  return out;
}

// Without a session, a memory missing from the copy is left to the server. With one, only a stale
// read is answered here, and a missing memory and one out of reach give the same not-found
// refusal.
std::optional<api::GetMemoryResult> Memories::oneMemoryCopy(const port::Login& login,
                                                            const api::GetMemoryRequest& req,
                                                            bool stale) {
  const bool in_session = named(req.SessionID);
  if (in_session && !stale) return std::nullopt;
  std::optional<std::string> body = listings_.record(login.Server, "memory", "memory", req.ID);
  std::optional<api::Memory> m;
  if (body) m = api::FromJSON<api::Memory>(*body);  // a body that does not read is the answer
  if (!in_session) {
    if (!m) return std::nullopt;
  } else if (!m || !sessionReach(login.Server, *req.SessionID, "")(*m)) {
    throw fail::RecordsMemoryNotFound(req.ID);
  }
  api::GetMemoryResult out;
  out.Memory = std::make_shared<api::Memory>(std::move(*m));
  return out;
}

void Memories::readers(RouteTables& s) {
  CopyRead list;
  list.query = readOf<api::ListMemoriesRequest, api::ListMemoriesResult>(
      [this](const port::Login& login, const api::ListMemoriesRequest& req, bool stale) {
        return memoriesCopy(login, req, stale);
      });
  list.cursor = paging<api::ListMemoriesRequest>(
      [](const api::ListMemoriesRequest& r) { return r.Cursor.value_or(""); });
  s.copyReads["memory.ListMemories"] = std::move(list);

  CopyRead one;
  one.query = readOf<api::GetMemoryRequest, api::GetMemoryResult>(
      [this](const port::Login& login, const api::GetMemoryRequest& req, bool stale) {
        return oneMemoryCopy(login, req, stale);
      });
  // oneMemoryCopy does not check the session id itself, unlike memoriesCopy, which checks its ids
  // inside the query.
  one.check = checked<api::GetMemoryRequest>([](const api::GetMemoryRequest& r) {
    if (r.SessionID) hostcontract::CheckID("session_id", *r.SessionID);
  });
  s.copyReads["memory.GetMemory"] = std::move(one);
}

api::ListMemoriesResult Memories::ListMemories(const api::ListMemoriesRequest& req) {
  return readTyped(serving_, ops::memory::ListMemories, req);
}

api::GetMemoryResult Memories::GetMemory(const api::GetMemoryRequest& req) {
  return readTyped(serving_, ops::memory::GetMemory, req);
}

// Keeps the order of ids, and an id given twice is answered twice. Missing, unreadable and
// inactive memories are dropped without an error, so the result can be shorter than ids. No reach
// test is applied.
std::vector<api::Memory> Memories::ActiveMemories(const std::vector<std::string>& ids) {
  const port::Login login = signedIn();
  std::vector<api::Memory> out;
  for (const std::string& id : ids) {
    std::optional<api::Memory> m =
        decoded<api::Memory>(listings_.record(login.Server, "memory", "memory", id));
    if (m && m->State == api::MemoryState::ACTIVE) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<api::Memory> Memories::SessionMemories(const std::string& session,
                                                   const std::string& subject,
                                                   const std::vector<std::string>& ids) {
  std::vector<api::Memory> active = ActiveMemories(ids);
  // With nothing active, the session's records are not looked up.
  if (active.empty()) return active;
  const port::Login login = signedIn();
  std::function<bool(const api::Memory&)> reach = sessionReach(login.Server, session, subject);
  std::vector<api::Memory> out;
  for (api::Memory& m : active) {
    if (reach(m)) out.push_back(std::move(m));
  }
  return out;
}

// The session's project and subject, or two empty strings when the session is empty or has no
// readable meta, when nobody is signed in, or when a lookup throws. Callers cannot tell these
// cases apart.
std::pair<std::string, std::string> Memories::SessionPlace(const std::string& session) {
  if (session.empty()) return {};
  try {
    // Asked at every prompt: signed out, the answer is none without a refusal thrown.
    if (!opt_.Login->LoginInForce()) return {};
    const port::Login login = signedIn();
    if (auto meta =
            decoded<api::SessionMeta>(listings_.record(login.Server, "session", "meta", session))) {
      return {meta->Project, meta->Subject};
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace quav::records::service
