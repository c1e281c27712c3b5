// The account's projects and subjects read from the copy of the project feed, and the push check
// of a project bind.
#include "app/module/records/service/projects.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/project/model/model.h"
#include "app/module/records/service/facts.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/projects_part.h"
#include "app/module/records/service/requests.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/github.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/record_json.h"
#include "base/url.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/routes/server_ops.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::records::service {

namespace {

// Answers project and subject reads from the local copy of the project feed, and checks push
// access before a repository is bound to a project. The readers enter their functions in the route
// tables under the route's name, and a query that gives no result leaves the read to the server.
// Lists are filtered and cut into pages here, with a cursor made from the last item shown. The
// bind check is a hook that either throws or gives a rewritten request to go on with, and it is
// entered separately for signed-in and signed-out use. The typed methods at the end take the same
// path through the route operations.
constexpr std::string_view kGitHubHost = "github.com";
constexpr int kListLimit = 50;

// Turns a record that does not parse into none, so the lists skip it instead of failing as a
// whole. Reads of one record call FromJSON directly and do fail.
template <class R>
std::optional<R> decoded(std::string_view body) {
  try {
    return api::FromJSON<R>(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Plain ASCII whatever the locale, so the bytes of a non-ASCII letter are refused in owners and
// names.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ownerOK(std::string_view s) {
  if (s.empty() || s.size() > 39 || s.front() == '-' || s.back() == '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-') {
      // Reading one past i stays in range because a trailing hyphen was refused above: in "a-b"
      // the hyphen at 1 looks at 2. This refuses "a--b".
      if (s[i + 1] == '-') return false;
    } else if (!alnum(c)) {
      return false;
    }
  }
  return true;
}

bool nameOK(std::string_view s) {
  // "." and ".." are made of allowed characters but mean a directory step in a path, so they are
  // refused by name.
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The owner/name text of a reference in one of its forms; none when it has neither.
std::optional<std::string> repoPath(std::string_view text) {
  constexpr std::string_view kSsh = "git@github.com:";
  if (text.starts_with(kSsh)) return std::string(text.substr(kSsh.size()));
  std::optional<base::Url> u = base::TryParseUrl(text);
  if (!u || u->scheme != "https" || !u->has_authority || !u->port.empty() ||
      !base::EqualFoldAscii(u->host, kGitHubHost) || !u->userinfo.empty() ||
      text.find('@') != std::string_view::npos || u->has_query ||
      text.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view path = u->path;
  // One slash goes from each end, so "/o/n/" gives "o/n". From "/o/n//" a slash remains, and
  // GitHubRepo then refuses the extra part.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

api::BindProjectRepoRequest withServerCheck(api::BindProjectRepoRequest req) {
  req.ServerCheck = true;
  return req;
}

}  // namespace

RepoName GitHubRepo(std::string_view text) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  std::optional<std::string> path = repoPath(trimmed);
  if (!path) throw fail::RecordsGiveRepositoryGithubUrl();
  std::string_view rest = *path;
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const size_t slash = rest.find('/');
  // Exactly one slash is accepted, so both "tool" and "a/b/c" are refused. An empty side, as in
  // "/tool", gets this far and fails the owner or name check.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    throw fail::RecordsGiveRepositoryGithubUrl();
  }
  RepoName r{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (!ownerOK(r.owner)) throw fail::RecordsGithubOwnerMalformed(r.owner);
  if (!nameOK(r.name)) throw fail::RecordsRepositoryNameMalformed(r.name);
  return r;
}

OpFn RepoHook(bool signed_in, port::RepoAccess* access, base::Duration timeout) {
  // The access pointer is captured as it is, so what it points to must outlive the hook. The hook
  // never changes the request it is given; it works on a copy.
  return [signed_in, access, timeout](const api::model::RecordDesc& type,
                                      const void* request) -> std::shared_ptr<void> {
    // A type is known by the address of its description, and the cast below relies on this test.
    if (&type != &api::BindProjectRepoRequest::kDescription || request == nullptr) {
      throw fail::RecordsWrongRequestType();
    }
    const auto& in = *static_cast<const api::BindProjectRepoRequest*>(request);
    const RepoName repo = GitHubRepo(in.Repo);
    const std::string full = repo.owner + "/" + repo.name;
    auto out = std::make_shared<api::BindProjectRepoRequest>(in);
    out->Repo = full;
    // When the caller wants the server's check, this machine is not asked at all. That check needs
    // an account, so signed out it is refused.
    if (in.ServerCheck.value_or(false)) {
      if (!signed_in) throw fail::RecordsSignCheckThroughYourConnected(full);
      return out;
    }
    // An explicit false goes on as an absent field, the same as when the caller said nothing.
    out->ServerCheck.reset();
    // With no way to ask this machine, a signed-in bind is passed to the server with its check
    // turned on, while a signed-out one has nobody left to ask and fails.
    if (access == nullptr) {
      if (!signed_in) throw fail::RecordsHostCannotCheckPush(full);
      return std::make_shared<api::BindProjectRepoRequest>(withServerCheck(*out));
    }
    const port::PushAnswer may =
        access->Push(base::Context().WithTimeout(timeout), repo.owner, repo.name);
    // A clear yes or no from this machine is final. Any other answer is treated like having no
    // access object: the server checks when signed in, and signed out the bind is refused with
    // what the machine said.
    if (may.Push == port::Push::PushAllowed) return out;
    if (may.Push == port::Push::PushRefused) throw fail::RecordsMachineCannotPush(full, may.Says);
    if (!signed_in) throw fail::RecordsPushAccessUnknown(full, may.Says);
    return std::make_shared<api::BindProjectRepoRequest>(withServerCheck(*out));
  };
}

// ---- The readers ----

namespace {

// Sets answered to false when the copy cannot tell an empty list from an unknown organisation; the
// caller must then ignore the empty result. Bad arguments throw before the copy is read.
api::ListProjectsResult projectsCopy(Listings& listings, const port::Login& login,
                                     const api::ListProjectsRequest& req, bool& answered) {
  const int limit = LimitOf(req.Limit, kListLimit);
  api::ProjectState state = req.State.value_or(api::ProjectState::UNSPECIFIED);
  // A request without a state lists active projects only; archived ones have to be asked for.
  if (state == api::ProjectState::UNSPECIFIED) state = api::ProjectState::ACTIVE;
  if (state != api::ProjectState::ACTIVE && state != api::ProjectState::ARCHIVED) {
    throw fail::RecordsStateActiveArchived();
  }
  const std::string org(base::TrimUnicodeSpace(req.Org.value_or("")));
  const bool personal = req.Personal.value_or(false);
  if (!org.empty() && personal) throw fail::RecordsListOrganizationAndPersonal();
  const std::optional<cursor::Project> after = CursorOf(req.Cursor, &cursor::ReadProject);

  struct Keyed {
    std::string name;  // the name in lower case
    std::shared_ptr<api::Project> project;
  };
  std::vector<Keyed> kept;
  listings.eachRecord(
      login.Server, "project", "project", "", true, 0, [&](std::string_view body, bool) {
        std::optional<api::Project> p = decoded<api::Project>(body);
        if (!p || p->State != state) return;
        if (!org.empty() && p->Org.value_or("") != org) return;
        // A project with no organisation is a personal one. With neither filter set, both sorts
        // are listed together.
        if (personal && p->Org) return;
        std::string name = project::model::NameKey(p->Name);
        kept.push_back({std::move(name), std::make_shared<api::Project>(std::move(*p))});
      });
  // No matches is a true answer only for an organisation the copy knows. Otherwise the empty list
  // could just mean the copy lacks it, so the server is left to answer.
  if (!org.empty() && kept.empty() && !listings.orgID(login.Server, base::AsciiLower(org))) {
    answered = false;
    return {};
  }
  auto before = [](const Keyed& a, const Keyed& b) {
    // The ID settles equal names, so each project has one fixed place and a cursor points at just
    // one. The search below must compare in this same order.
    return std::tie(a.name, a.project->ID) < std::tie(b.name, b.project->ID);
  };
  std::sort(kept.begin(), kept.end(), before);
  auto first = kept.begin();
  if (after) {
    first = std::lower_bound(kept.begin(), kept.end(), *after,
                             [](const Keyed& k, const cursor::Project& c) {
                               return std::tie(k.name, k.project->ID) < std::tie(c.Name, c.ID);
                             });
    // The search stops at the cursor's own project if it is still there, and that one was already
    // shown. With a, b, c and a cursor at b, the page starts at c, and it does so too if b has
    // gone since.
    if (first != kept.end() && first->name == after->Name && first->project->ID == after->ID) {
      ++first;
    }
  }
  api::ListProjectsResult out;
  // An empty page then carries an empty list and not a missing one.
  out.Items.emplace();
  out.Page = std::make_shared<api::PageInfo>();
  const size_t left = static_cast<size_t>(kept.end() - first);
  const size_t take = std::min(left, static_cast<size_t>(limit));
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(take); ++it) {
    out.Items->push_back(it->project);
  }
  // A cursor is given only when something is left over. With a limit of 50 and 51 projects, the
  // first page ends with a cursor at the 50th, and the second has one item and no cursor. Stepping
  // back to the last item needs a limit of at least 1.
  if (take < left) {
    const Keyed& last = *(first + static_cast<std::ptrdiff_t>(take) - 1);
    out.Page->NextCursor = cursor::Project{.Name = last.name, .ID = last.project->ID}.String();
  }
  return out;
}

api::ListSubjectsResult subjectsCopy(Listings& listings, const port::Login& login,
                                     const api::ListSubjectsRequest& req, bool& answered) {
  const int limit = LimitOf(req.Limit, kListLimit);
  const int64_t state = static_cast<int64_t>(req.State.value_or(api::SubjectState::UNSPECIFIED));
  if (state < 0 || state > 3) throw fail::RecordsStateOpenClosedArchived();
  const std::optional<cursor::Subject> after = CursorOf(req.Cursor, &cursor::ReadSubject);
  // Without the project in the copy, its subjects cannot be known to be complete, so the server
  // answers.
  if (!listings.record(login.Server, "project", "project", req.Project)) {
    answered = false;
    return {};
  }
  std::vector<std::pair<int64_t, std::shared_ptr<api::Subject>>> kept;
  listings.eachRecord(login.Server, "project", "subject", req.Project, false, 0,
                      [&](std::string_view body, bool) {
                        std::optional<api::Subject> s = decoded<api::Subject>(body);
                        if (!s) return;
                        const auto at = static_cast<int64_t>(s->State);
                        // State 0 means none was asked for and lists states 1 and 2; subjects in
                        // state 3 appear only when 3 is requested.
                        if (state == 0 ? (at != 1 && at != 2) : at != state) return;
                        const int64_t ms = stampMs(s->UpdatedAt);
                        // Keeps what comes strictly after the cursor in descending order of time,
                        // then ID. After (200, "b"), the subject (200, "a") stays while (200, "b")
                        // and (200, "c") are dropped. Nothing is sorted here, so the pages rely on
                        // eachRecord giving the records in that order.
                        if (after && std::tie(ms, s->ID) >= std::tie(after->At, after->ID)) return;
                        kept.emplace_back(ms, std::make_shared<api::Subject>(std::move(*s)));
                      });
  api::ListSubjectsResult out;
  out.Items.emplace();
  out.Page = std::make_shared<api::PageInfo>();
  for (size_t i = 0; i < kept.size() && i < static_cast<size_t>(limit); ++i) {
    out.Items->push_back(kept[i].second);
  }
  // All matches were collected, not just one page, so having more than the limit proves that
  // another page exists.
  if (kept.size() > static_cast<size_t>(limit)) {
    const auto& last = kept[static_cast<size_t>(limit) - 1];
    out.Page->NextCursor = cursor::Subject{.At = last.first, .ID = last.second->ID}.String();
  }
  return out;
}

// One record of the project source as the result R holding it at member; none when the copy
// lacks it. A body that does not read is the answer's failure.
template <class R, class T>
std::optional<R> oneCopy(Listings& listings, const port::Login& login, std::string_view kind,
                         const std::string& id, std::shared_ptr<T> R::*member) {
  std::optional<std::string> body = listings.record(login.Server, "project", kind, id);
  if (!body) return std::nullopt;
  R out;
  out.*member = std::make_shared<T>(api::FromJSON<T>(*body));
  return out;
}

// A typed reader whose function may leave the answer to the server.
template <class Req, class Res>
CopyRead answeringRead(std::function<Res(const port::Login&, const Req&, bool& answered)> fn) {
  CopyRead read;
  read.query = readOf<Req, Res>(
      [fn = std::move(fn)](const port::Login& login, const Req& req, bool) -> std::optional<Res> {
        // Starts as true, so a reader function only touches the flag to decline. Its result is
        // then thrown away and none is returned.
        bool answered = true;
        Res got = fn(login, req, answered);
        if (!answered) return std::nullopt;
        return got;
      });
  return read;
}

template <class Req>
std::function<void(const Rec&)> idChecked(std::string_view field, std::string Req::*member) {
  // The member pointer picks which field of the request holds the ID, so one helper serves
  // requests that name it differently.
  return checked<Req>(
      [field, member](const Req& req) { hostcontract::CheckID(field, req.*member); });
}

}  // namespace

void Projects::readers(RouteTables& s) {
  projectReaders(s);
  metaReaders(s);
}

void Projects::projectReaders(RouteTables& s) {
  CopyRead projects = answeringRead<api::ListProjectsRequest, api::ListProjectsResult>(
      [this](const port::Login& login, const api::ListProjectsRequest& req, bool& answered) {
        return projectsCopy(listings_, login, req, answered);
      });
  s.copyReads["project.ListProjects"] = std::move(projects);

  CopyRead project;
  project.check = idChecked("id", &api::GetProjectRequest::ID);
  project.query = readOf<api::GetProjectRequest, api::GetProjectResult>(
      [this](const port::Login& login, const api::GetProjectRequest& req, bool) {
        return oneCopy(listings_, login, "project", req.ID, &api::GetProjectResult::Project);
      });
  s.copyReads["project.GetProject"] = std::move(project);

  CopyRead subjects = answeringRead<api::ListSubjectsRequest, api::ListSubjectsResult>(
      [this](const port::Login& login, const api::ListSubjectsRequest& req, bool& answered) {
        return subjectsCopy(listings_, login, req, answered);
      });
  subjects.check = idChecked("project", &api::ListSubjectsRequest::Project);
  s.copyReads["project.ListSubjects"] = std::move(subjects);

  CopyRead subject;
  subject.check = idChecked("id", &api::GetSubjectRequest::ID);
  subject.query = readOf<api::GetSubjectRequest, api::GetSubjectResult>(
      [this](const port::Login& login, const api::GetSubjectRequest& req, bool) {
        return oneCopy(listings_, login, "subject", req.ID, &api::GetSubjectResult::Subject);
      });
  s.copyReads["project.GetSubject"] = std::move(subject);

  const base::Duration timeout = opt_.RepoCheckTimeout;
  s.hooks["project.BindProjectRepo"] = RepoHook(true, opt_.RepoAccess, timeout);
  // Only a signed-out bind that is already in the table gets wrapped, so the signed-out readers
  // must be entered first; otherwise this step is passed over without an error.
  if (auto it = s.signedOut.find("project.BindProjectRepo"); it != s.signedOut.end()) {
    OpFn bind = std::move(it->second);
    it->second = [bind = std::move(bind), hook = RepoHook(false, opt_.RepoAccess, timeout)](
                     const api::model::RecordDesc& type, const void* request) {
      // The hook runs first, and if it throws the bind is never reached. Holding its result in
      // checked keeps the rewritten request alive while bind uses the raw pointer.
      std::shared_ptr<void> checked = hook(type, request);
      return bind(type, checked ? checked.get() : request);
    };
  }
}

api::ListProjectsResult Projects::ListProjects(const api::ListProjectsRequest& req) {
  // Going through the route operation, and not straight to projectsCopy, keeps the way to the
  // server open when the copy declines.
  return readTyped(serving_, ops::project::ListProjects, req);
}

api::GetProjectResult Projects::GetProject(const api::GetProjectRequest& req) {
  return readTyped(serving_, ops::project::GetProject, req);
}

api::ListSubjectsResult Projects::ListSubjects(const api::ListSubjectsRequest& req) {
  return readTyped(serving_, ops::project::ListSubjects, req);
}

api::GetSubjectResult Projects::GetSubject(const api::GetSubjectRequest& req) {
  return readTyped(serving_, ops::project::GetSubject, req);
}

}  // namespace quav::records::service
