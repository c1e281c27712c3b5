// The renderings of the account's work records: the account's devices, projects, subjects and
// their join requests, the GitHub items the server follows and the events kept about an
// outside object, and which connection covers a webhook's repositories.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/typed.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/project.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// The copy line and the next page's command, when the result carries them.
void sayTail(std::ostream& out, const std::optional<std::string>& synced,
             const std::shared_ptr<api::PageInfo>& page, std::string_view again) {
  // Either line can be missing on its own. `again` is the command without its cursor: "quav
  // project list" with cursor abc gives "More: quav project list --cursor abc".
  if (synced) out << copyLine(*synced);
  if (page && page->NextCursor)
    out << fmt::format("More: {} --cursor {}\n", again, *page->NextCursor);
}

// This device's id, as the host's account status says; empty when it does not.
std::string thisDevice(const reader& rd) {
  api::GetAccountStatusResult status;
  // A failed call and an answer without a Status are treated alike. The empty id tells sayDevices
  // to mark no device, and the list is printed all the same.
  if (!rd.get("/link/v1/status", {}, &status) || !status.Status) return "";
  return status.Status->DeviceID;
}

void sayDevices(const reader& rd, std::ostream& out, const api::ListDevicesResult& r) {
  // Asked once before the loop, so the listing costs one extra call however many devices there
  // are.
  const std::string me = thisDevice(rd);
  // The first row is the heading; the rows added below carry the same five cells in the same
  // order.
  std::vector<std::vector<std::string>> rows{{"DEVICE", "NAME", "STATE", "ONLINE", "LAST SEEN"}};
  for (const auto& d : r.GetItems()) {
    if (d == nullptr) continue;
    std::string state = enumWords(api::kDeviceStateDescription, static_cast<int64_t>(d->State));
    // The control is appended to the state in the same cell, after a comma; NONE adds nothing.
    if (d->Control != api::DeviceControl::NONE) {
      state += ", " + enumWords(api::kDeviceControlDescription, static_cast<int64_t>(d->Control));
    }
    // The test for an empty `me` comes first, as otherwise a device without an id would be marked
    // as this one whenever the status call failed.
    rows.push_back(cells({!me.empty() && d->ID == me ? d->ID + " (this device)" : d->ID, d->Name,
                          state, d->Online ? "yes" : "no", d->LastSeenAt}));
  }
  writeTable(out, rows);
}

std::string projectState(const api::Project& p) {
  // Shared by the list and the view, so a project's state is worded alike in both.
  return enumWords(api::kProjectStateDescription, static_cast<int64_t>(p.State));
}

std::string projectRepos(const api::Project& p) {
  std::vector<std::string> names;
  for (const auto& r : p.GetRepos()) {
    if (r != nullptr) names.push_back(r->Owner + "/" + r->Name);
  }
  // The dash fills the cell when no repository is left after null entries are skipped; two of them
  // read "a/x, b/y".
  return names.empty() ? "-" : fmt::format("{}", fmt::join(names, ", "));
}

// An empty list still gets its tail, so the reader learns how old the copy is even when it holds
// no projects.
void sayProjects(std::ostream& out, const api::ListProjectsResult& r) {
  if (r.GetItems().empty()) {
    out << "No projects\n";
  } else {
    std::vector<std::vector<std::string>> rows{
        {"NAME", "WHOSE", "STATE", "REPOSITORIES", "YOU", "ID"}};
    for (const auto& p : r.GetItems()) {
      if (p == nullptr) continue;
      // The name is limited to 40 so that one long name does not stretch the table; projectBody
      // and sayProject do not shorten it that way.
      rows.push_back(cells({firstLine(p->Name, 40), p->Org ? *p->Org : "personal", projectState(*p),
                            projectRepos(*p), p->CanManage ? "manage" : "read", p->ID}));
    }
    writeTable(out, rows);
    // front() is valid here because this branch has at least one item. The first project alone
    // decides on the hint: it must belong to no organization and have the owner "local".
    const auto& first = r.GetItems().front();
    if (first && !first->Org && first->GetOwner() == "local") {
      out << "Kept on this device while you are signed out; sign in for your organizations' "
             "projects: quav auth login\n";
    }
  }
  sayTail(out, r.CopySyncedAt, r.Page, "quav project list");
}

// The lines of a project under its heading, as project view shows them.
void projectBody(std::ostream& out, const api::Project& p) {
  // The order of the cases matters. An organization wins over any owner, and "local" has to be
  // tested before the general owner case, which would otherwise read "personal, local's". An owner
  // ann gives "personal, ann's"; with neither set it is "your own".
  std::string whose = p.Org                     ? "organization " + *p.Org
                      : p.GetOwner() == "local" ? "personal, kept on this device while you are "
                                                  "signed out"
                      : p.Owner                 ? "personal, " + *p.Owner + "'s"
                                                : "your own";
  out << "  whose:        " << whose << '\n';
  // The time is added only when ArchivedAt is set; otherwise the state stands alone.
  out << "  state:        " << projectState(p)
      << (p.ArchivedAt ? " since " + localTime(*p.ArchivedAt) : std::string()) << '\n';
  if (p.Description) out << "  description:  " << firstLine(*p.Description, 200) << '\n';
  // Decided on the list as it came, so "none" is said for an empty list, and the heading with
  // indented lines for any other.
  if (p.GetRepos().empty()) {
    out << "  repositories: none\n";
  } else {
    out << "  repositories:\n";
    for (const auto& repo : p.GetRepos()) {
      if (repo == nullptr) continue;
      out << fmt::format("    {}/{} (bound by {}, {})\n", repo->Owner, repo->Name,
                         person(repo->AddedBy), localTime(repo->AddedAt));
    }
  }
  // Tells the reader up front whether project edit, bind and the like are theirs to use, or whom
  // to turn to.
  out << (p.CanManage ? "  you may change it\n"
                      : "  you may read it; its organization's owner and admins change it\n");
  out << fmt::format("  created by {}, {}; version {}\n", person(p.CreatedBy),
                     localTime(p.CreatedAt), p.Version);
}

void sayProject(std::ostream& out, const api::GetProjectResult& r) {
  // A result without a project prints nothing, not even the copy line.
  if (!r.Project) return;
  const api::Project& p = *r.Project;
  out << fmt::format("{} ({})\n", printable(p.Name), p.ID);
  projectBody(out, p);
  // Said in the view but not after a change, whose renderer below ends with the body.
  if (r.CopySyncedAt) out << copyLine(*r.CopySyncedAt);
}

// A project just changed: a heading that says so, then what project view shows of it.
template <class Res>
sayRenderer sayProjectChange() {
  // Works for any result type with a Project member, which is how edit, bind and unbind share it.
  // The lambda captures nothing, so the renderer can be kept in the table without anything to
  // outlive it.
  return sayFor<Res>([](std::ostream& out, const rec&, Res& r) {
    if (!r.Project) return;
    const api::Project& p = *r.Project;
    out << fmt::format("Project {} changed ({})\n", printable(p.Name), p.ID);
    projectBody(out, p);
  });
}

// A project just made: its name and id, whose it is, and how work goes into it.
void sayProjectCreated(std::ostream& out, const api::CreateProjectResult& r) {
  if (!r.Project) return;
  const api::Project& p = *r.Project;
  // The same order of cases as in projectBody, without the one for a named owner: whatever is
  // neither an organization's nor local is "yours".
  out << fmt::format("Project {} created ({}): {}\n", printable(p.Name), p.ID,
                     p.Org                     ? "organization " + *p.Org + "'s"
                     : p.GetOwner() == "local" ? "kept on this device while you are signed out"
                                               : "yours");
  out << fmt::format("Start a subject in it: quav subject create {} TITLE\n", p.ID);
}

// GitHub items.

std::string itemWords(const api::GitHubItem& item) {
  // Whatever is not a pull request is called an issue, and whatever is neither closed nor merged
  // is called open. An open pull request marked as draft reads "pull request, open, draft".
  std::string words = item.Kind == api::GitHubItemKind::PULL_REQUEST ? "pull request" : "issue";
  words += item.State == api::GitHubItemState::CLOSED   ? ", closed"
           : item.State == api::GitHubItemState::MERGED ? ", merged"
                                                        : ", open";
  if (item.Draft.value_or(false)) words += ", draft";
  return words;
}

// Empty when there is no review or one without words here; both callers take an empty text as a
// sign to leave the review out.
std::string reviewWords(const api::GitHubItem& item) {
  if (!item.Review) return "";
  switch (*item.Review) {
    case api::GitHubReview::REQUESTED:
      return "review requested";
    case api::GitHubReview::APPROVED:
      return "approved";
    case api::GitHubReview::CHANGES_REQUESTED:
      return "changes requested";
    default:
      return "";
  }
}

std::string gitHubChecksWords(const api::GitHubItem& item) {
  if (!item.Checks) return "";
  // A missing count is taken as 0. With 5 checks in total, PENDING with 2 pending reads "2 of 5
  // checks still running", and FAILING with 1 failed "1 of 5 checks failed".
  const int total = item.ChecksTotal.value_or(0);
  switch (*item.Checks) {
    case api::GitHubChecks::PENDING:
      return fmt::format("{} of {} checks still running", item.ChecksPending.value_or(0), total);
    case api::GitHubChecks::PASSING:
      return fmt::format("all {} checks passed", total);
    case api::GitHubChecks::FAILING:
      return fmt::format("{} of {} checks failed", item.ChecksFailed.value_or(0), total);
    default:
      return "";
  }
}

// Gives a clause and not a sentence, as it is put after "state not shown: " by both callers.
std::string unknownWords(std::optional<api::GitHubItemUnknown> unknown, const std::string& repo) {
  // A missing reason is turned into UNSPECIFIED, which ends in the default case, so there is a
  // text for it as well.
  switch (unknown.value_or(api::GitHubItemUnknown::UNSPECIFIED)) {
    case api::GitHubItemUnknown::NOT_BOUND:
      return "the project binds no " + repo + ", so its state is not followed";
    case api::GitHubItemUnknown::NOT_COVERED:
      return "no GitHub App connection of the project's owner covers " + repo;
    case api::GitHubItemUnknown::NOT_SEEN:
      return "no GitHub event about it is kept yet";
    // Differs from NO_ACCESS in what the reader can do: here connecting an account may help, there
    // the account is not shown to have access.
    case api::GitHubItemUnknown::UNVERIFIED:
      return "connect your GitHub account to see this private repository's state: quav auth "
             "connect github";
    case api::GitHubItemUnknown::NO_ACCESS:
      return "GitHub does not show that you can read this private repository";
    default:
      return "its state is not known";
  }
}

// The request is needed for the case without an item: the result then holds just the reason, so
// the repository and number are taken from what was asked.
void sayGitHubItem(std::ostream& out, const api::GetGitHubItemRequest& rq,
                   const api::GetGitHubItemResult& r) {
  if (!r.Item) {
    out << fmt::format("{}#{}: state not shown: {}\n", rq.Repo, rq.Number,
                       unknownWords(r.Unknown, rq.Repo));
    return;
  }
  const api::GitHubItem& item = *r.Item;
  out << fmt::format("{}#{} {} ({})\n", item.Repo, item.Number, printable(item.Title),
                     itemWords(item));
  // The address of the checks is the item's own with "/checks" added. The line is left out when
  // there are no words for the checks.
  if (std::string checks = gitHubChecksWords(item); !checks.empty()) {
    out << fmt::format("  checks:  {}: {}/checks\n", checks, item.URL);
  }
  if (std::string review = reviewWords(item); !review.empty()) {
    out << "  review:  " << review << '\n';
  }
  // The state is the one known at this time and may have changed since.
  out << "  as of:   " << localTime(item.At) << '\n';
  out << "  " << item.URL << '\n';
}

// The path of a project's GitHub item; empty for a project id a path cannot carry.
std::string gitHubItemPath(const std::string& project) {
  // Looked up once, on the first call, and kept. It stands outside the try, so the empty path
  // below speaks for a failed Bind and not for a failed lookup.
  static const routes::Op op = client::BindOp(routes::ServerServices, "webhooks", "GetGitHubItem");
  api::GetGitHubItemRequest request;
  // Only the project is filled in, as it is the part that goes into the path; sayGitHubState
  // supplies the repository and number as query values.
  request.Project = project;
  try {
    // The query is the reader's to give.
    std::string path = op.Bind(request).path;
    // Cuts off the query Bind may have written from the unfilled fields: "/p?number=0" becomes
    // "/p". Without a question mark find gives npos, and the whole path is kept.
    return path.substr(0, path.find('?'));
  } catch (const std::exception&) {
    // Bind throws for an id it cannot place in a path. That must not end the whole subject view,
    // so it becomes an empty path, for which sayGitHubState makes no call.
    return "";
  }
}

// The state of a subject's GitHub item as one line under its link; nothing when the host does
// not answer it.
void sayGitHubState(const reader& rd, std::ostream& out, const api::SubjectGitHub& link,
                    const std::string& project) {
  const std::string path = gitHubItemPath(project);
  api::GetGitHubItemResult r;
  // The empty path is tested first, so no call is made for it. A failed call is passed over in
  // silence, because the link itself has already been printed by subjectBody.
  if (path.empty() ||
      !rd.get(path, {{"repo", link.Repo}, {"number", std::to_string(link.Number)}}, &r)) {
    return;
  }
  if (r.Item) {
    // Builds the kind and state first, then the facts after a colon: "pull request, open: 2 of 5
    // checks still running; approved". Without facts the colon is left out too.
    std::string line = itemWords(*r.Item);
    std::vector<std::string> facts;
    if (std::string checks = gitHubChecksWords(*r.Item); !checks.empty()) facts.push_back(checks);
    if (std::string review = reviewWords(*r.Item); !review.empty()) facts.push_back(review);
    if (!facts.empty()) line += fmt::format(": {}", fmt::join(facts, "; "));
    // The sixteen blanks put the text below the value of the "github:" line in subjectBody; the
    // two have to change together.
    out << "                " << line << '\n';
  } else if (r.Unknown) {
    out << "                state not shown: " << unknownWords(r.Unknown, link.Repo) << '\n';
  }
}

// Subjects.

std::string subjectState(api::SubjectState s) {
  return enumWords(api::kSubjectStateDescription, static_cast<int64_t>(s));
}

std::string joinState(api::SubjectJoinRequestState s) {
  // There is no default case, so a compiler that warns of unhandled enumerators can point here
  // when a state is added. A value outside the list falls through to the text at the end.
  switch (s) {
    case api::SubjectJoinRequestState::UNSPECIFIED:
      return "unspecified";
    case api::SubjectJoinRequestState::PENDING:
      return "waiting for an answer";
    case api::SubjectJoinRequestState::APPROVED:
      return "approved";
    case api::SubjectJoinRequestState::DECLINED:
      return "declined";
    case api::SubjectJoinRequestState::WITHDRAWN:
      return "withdrawn";
    case api::SubjectJoinRequestState::CANCELLED:
      return "cancelled";
  }
  return "<unset>";
}

// Who takes part, the manager starred.
std::string subjectPeople(const api::Subject& s) {
  // An outline carries a number in place of the participants, so only the manager can be named.
  if (s.Outline.value_or(false)) {
    const int count = s.ParticipantCount.value_or(0);
    // Covers a missing count, taken as 0, as well as a manager alone; going on would give "and 0
    // more" or a negative number.
    if (count <= 1) return person(s.Manager) + "* (you take no part)";
    // The count includes the manager, who is named already, hence one less: a count of 4 reads
    // "ann* and 3 more (you take no part)".
    return fmt::format("{}* and {} more (you take no part)", person(s.Manager), count - 1);
  }
  std::vector<std::string> people;
  for (const auto& p : s.GetParticipants()) {
    if (p != nullptr) {
      // The star is set by comparing the member with the subject's manager, and explained in the
      // heading of the table: "ann*, bob".
      people.push_back(p->Member == s.Manager ? person(p->Member) + "*" : person(p->Member));
    }
  }
  return fmt::format("{}", fmt::join(people, ", "));
}

// Takes the request along for its project, which the command for the next page has to repeat.
void saySubjects(std::ostream& out, const api::ListSubjectsRequest& rq,
                 const api::ListSubjectsResult& r) {
  if (r.GetItems().empty()) {
    out << "No subjects\n";
  } else {
    std::vector<std::vector<std::string>> rows{
        {"TITLE", "STATE", "PARTICIPANTS (* MANAGES)", "UPDATED", "ID"}};
    for (const auto& s : r.GetItems()) {
      if (s == nullptr) continue;
      // The title is limited to 40 and the people to 60, so a subject with many participants keeps
      // its row short; subjectBody lists them in full.
      rows.push_back(cells({firstLine(s->Title, 40), subjectState(s->State),
                            firstLine(subjectPeople(*s), 60), localTime(s->UpdatedAt), s->ID}));
    }
    writeTable(out, rows);
  }
  // The joined command is a temporary that sayTail only views; it lives until the call returns,
  // which is long enough.
  sayTail(out, r.CopySyncedAt, r.Page, "quav subject list " + rq.Project);
}

// The lines of a subject under its heading, as subject view shows them.
void subjectBody(const reader& rd, std::ostream& out, const api::Subject& s) {
  // A subject without an organization is called personal.
  out << "  in:           project " << s.Project
      << (s.Org ? ", organization " + *s.Org : std::string(", personal")) << '\n';
  std::string since;
  if (s.ClosedAt) {
    since = " since " + localTime(*s.ClosedAt);
  } else if (s.ArchivedAt) {
    since = " since " + localTime(*s.ArchivedAt);
  }
  out << "  state:        " << subjectState(s.State) << since << '\n';
  if (s.Description) out << "  description:  " << firstLine(*s.Description, 200) << '\n';
  out << "  manager:      " << person(s.Manager) << '\n';
  // The two branches follow what the reader is in the subject. To someone outside it only the
  // number of participants and the way in are shown; a participant gets the people, chats, GitHub
  // link and waiting requests.
  if (s.Outline.value_or(false)) {
    out << fmt::format("  participants: {}\n", s.ParticipantCount.value_or(0));
    out << "  you take no part in it: its participants, Sessions, board and memory are theirs\n";
    // A request already made is reported in place of the hint to make one. An archived subject
    // gets neither, unless a request of the reader's exists.
    if (s.MyJoinRequest) {
      out << "  your join request: " << joinState(s.MyJoinRequest->State) << '\n';
    } else if (s.State != api::SubjectState::ARCHIVED) {
      out << fmt::format("  ask to join: quav subject request {} [--note TEXT]\n", s.ID);
    }
    out << fmt::format("  created {}; version {}\n", localTime(s.CreatedAt), s.Version);
  } else {
    out << "  participants:\n";
    for (const auto& p : s.GetParticipants()) {
      if (p == nullptr) continue;
      // Someone recorded as having added themselves gets just the joining time; "added by" appears
      // when it was another person.
      out << fmt::format(
          "    {} (joined {}{})\n", person(p->Member), localTime(p->JoinedAt),
          p->AddedBy == p->Member ? std::string() : ", added by " + person(p->AddedBy));
    }
    if (!s.GetLinks().empty()) {
      out << "  group chats:\n";
      for (const auto& l : s.GetLinks()) {
        if (l == nullptr) continue;
        // A chat without a title is still listed, with "(no title)" before its identifier. One
        // that is gone stays in the list and is marked so.
        out << fmt::format("    {} {} (linked by {}, {}{})\n",
                           l->Title.empty() ? std::string("(no title)") : printable(l->Title),
                           l->Chat, person(l->LinkedBy), localTime(l->LinkedAt),
                           l->Gone ? ", gone" : "");
      }
    }
    // The stored link is printed before the host is asked for the state, so it shows even when
    // that call fails. This lookup is the reason subject renderers need a reader.
    if (s.Github) {
      const api::SubjectGitHub& g = *s.Github;
      out << fmt::format("  github:       {}#{} (linked by {}, {})\n", g.Repo, g.Number,
                         person(g.LinkedBy), localTime(g.LinkedAt));
      out << "                " << g.URL << '\n';
      sayGitHubState(rd, out, g, s.Project);
    }
    // A missing count is taken as 0 and prints nothing, so the dereference inside is reached only
    // when a value is set.
    if (s.PendingJoinRequests.value_or(0) > 0) {
      out << fmt::format("  join requests waiting: {} (quav subject requests {})\n",
                         *s.PendingJoinRequests, s.ID);
    }
    out << (s.CanManage ? "  you manage it\n" : "  you take part in it; its manager changes it\n");
    out << fmt::format("  created by {}, {}; version {}\n", person(s.CreatedBy),
                       localTime(s.CreatedAt), s.Version);
  }
}

// Prints nothing for a result without a subject; otherwise the heading, the shared body and, for a
// copy, its age.
void saySubject(const reader& rd, std::ostream& out, const api::GetSubjectResult& r) {
  if (!r.Subject) return;
  const api::Subject& s = *r.Subject;
  out << fmt::format("{} ({})\n", printable(s.Title), s.ID);
  subjectBody(rd, out, s);
  if (r.CopySyncedAt) out << copyLine(*r.CopySyncedAt);
}

// A subject just made or changed: a heading that says so, then what subject view shows of it.
template <class Res>
readRenderer saySubjectChange(std::string_view verb) {
  return readFor<Res>(
      [verb = std::string(verb)](const reader& rd, std::ostream& out, const rec&, Res& r) {
        if (!r.Subject) return;
        const api::Subject& s = *r.Subject;
        out << fmt::format("Subject {} {} ({})\n", printable(s.Title), verb, s.ID);
        subjectBody(rd, out, s);
      });
}

// Accepts null and prints nothing for it, so sayJoinOf can pass on the result's Request unchecked.
void sayJoin(std::ostream& out, const std::shared_ptr<api::SubjectJoinRequest>& request) {
  if (!request) return;
  const api::SubjectJoinRequest& j = *request;
  // The answerer is added when there is one: "ann's request to join ID: approved by bob"; a
  // waiting request ends after its state.
  out << fmt::format("{}'s request to join {}: {}{}\n", j.Member, j.Subject, joinState(j.State),
                     j.AnsweredBy ? " by " + *j.AnsweredBy : std::string());
  if (j.Note) out << "  note: " << firstLine(*j.Note, 200) << '\n';
}

// A say renderer of a result whose join request is its `request`.
template <class Res>
sayRenderer sayJoinOf() {
  // Works for any result type whose Request is such a shared pointer; asking, withdrawing and
  // answering all use it.
  return sayFor<Res>([](std::ostream& out, const rec&, Res& r) { sayJoin(out, r.Request); });
}

void sayCoverage(std::ostream& out, const api::GetWebhookCoverageResult& r) {
  // Said before anything else and without returning: the repositories still follow, each shown as
  // not covered.
  if (r.OwnerChanged) {
    out << "Owner changed: the Project is no longer under the owner this App webhook was made "
           "for; nothing is delivered until a webhook is made for the new owner.\n";
  }
  // Reached after the warning above, so a changed owner is reported even for a project without
  // repositories.
  if (r.GetRepositories().empty()) {
    out << "The Project binds no repository.\n";
    return;
  }
  for (const auto& repo : r.GetRepositories()) {
    if (repo == nullptr) continue;
    // A changed owner overrides the repository's own Covered flag, which keeps the rows in line
    // with the warning that nothing is delivered.
    if (r.OwnerChanged || !repo->Covered) {
      out << repo->Name << "\tnot covered\n";
      continue;
    }
    // The login and the private mark are optional: connection 12 of acme on a private repository
    // a/x reads "a/x", a tab, then "covered by 12 (acme), private".
    out << fmt::format("{}\tcovered by {}{}{}\n", repo->Name, repo->GetConnectionID(),
                       repo->ConnectionLogin ? " (" + *repo->ConnectionLogin + ")" : std::string(),
                       repo->Private ? ", private" : "");
  }
}

// The heading with the object's version is printed even when no events follow, so the closing
// remarks have something to refer to.
void sayObjectEvents(std::ostream& out, const api::ListObjectEventsResult& r) {
  out << fmt::format("{} {}, version {}\n", r.Object, printable(r.Title), r.Version);
  for (const auto& e : r.GetItems()) {
    if (e == nullptr) continue;
    // Facts may be missing; the event's name is then empty, and its version and time are still
    // listed.
    std::string event = e->Facts ? e->Facts->Event : std::string();
    if (e->Closes) event += ", closes earlier ones";
    // printable is applied to the joined text, so it covers the event's name along with the added
    // words.
    out << fmt::format("  {}  {}  {}\n", e->Version, localTime(e->ReceivedAt), printable(event));
  }
  if (r.GetItems().empty()) out << "  nothing after it\n";
  // There is no cursor here: the version in the last line printed is the place to go on from.
  if (r.More) out << "  more: ask again after the last version\n";
}

}  // namespace

// Splits the commands by what their renderers need. Those that ask the host while printing go into
// `read`: device list for this device's id, and the subject commands that end in subjectBody for
// the GitHub state. The rest go into `say`. A renderer that starts to need a reader has to move to
// the other table along with its type.
void addWorkRenderers(sayerTable& say, readerTable& read) {
  read.emplace("device list", readFor<api::ListDevicesResult>(
                                  [](const reader& rd, std::ostream& out, const rec&,
                                     api::ListDevicesResult& r) { sayDevices(rd, out, r); }));
  say.emplace("project list", sayFor<api::ListProjectsResult>(
                                  [](std::ostream& out, const rec&, api::ListProjectsResult& r) {
                                    sayProjects(out, r);
                                  }));
  say.emplace("project create", sayFor<api::CreateProjectResult>(
                                    [](std::ostream& out, const rec&, api::CreateProjectResult& r) {
                                      sayProjectCreated(out, r);
                                    }));
  say.emplace("project view",
              sayFor<api::GetProjectResult>([](std::ostream& out, const rec&,
                                               api::GetProjectResult& r) { sayProject(out, r); }));
  say.emplace("project edit", sayProjectChange<api::UpdateProjectResult>());
  say.emplace("project bind", sayProjectChange<api::BindProjectRepoResult>());
  say.emplace("project unbind", sayProjectChange<api::UnbindProjectRepoResult>());
  // A deletion leaves no project to show, so the id is taken from the request and the result is
  // ignored.
  say.emplace("project delete", [](std::ostream& out, const rec& request, const result&) {
    out << fmt::format("Project {} deleted\n", requestAs<api::DeleteProjectRequest>(request).ID);
  });
  // Passes the request on as well, since sayGitHubItem names the item from it when its state is
  // not known.
  say.emplace("project github",
              sayFor<api::GetGitHubItemResult>(
                  [](std::ostream& out, const rec& request, api::GetGitHubItemResult& r) {
                    sayGitHubItem(out, requestAs<api::GetGitHubItemRequest>(request), r);
                  }));
  say.emplace("subject list",
              sayFor<api::ListSubjectsResult>(
                  [](std::ostream& out, const rec& request, api::ListSubjectsResult& r) {
                    saySubjects(out, requestAs<api::ListSubjectsRequest>(request), r);
                  }));
  read.emplace("subject view", readFor<api::GetSubjectResult>(
                                   [](const reader& rd, std::ostream& out, const rec&,
                                      api::GetSubjectResult& r) { saySubject(rd, out, r); }));
  // Only this one says "created"; the six commands after it share "changed" and differ just in
  // their result type.
  read.emplace("subject create", saySubjectChange<api::CreateSubjectResult>("created"));
  read.emplace("subject edit", saySubjectChange<api::UpdateSubjectResult>("changed"));
  read.emplace("subject add", saySubjectChange<api::AddSubjectParticipantsResult>("changed"));
  read.emplace("subject remove", saySubjectChange<api::RemoveSubjectParticipantResult>("changed"));
  read.emplace("subject transfer", saySubjectChange<api::TransferSubjectResult>("changed"));
  read.emplace("subject link", saySubjectChange<api::LinkSubjectGroupResult>("changed"));
  read.emplace("subject unlink", saySubjectChange<api::UnlinkSubjectGroupResult>("changed"));
  // Takes the id from the request, as project delete does, and adds that the deletion can still be
  // undone and by whom.
  say.emplace("subject delete", [](std::ostream& out, const rec& request, const result&) {
    out << fmt::format(
        "Subject {} deleted into the bin, from which the server's operator can restore it\n",
        requestAs<api::DeleteSubjectRequest>(request).ID);
  });
  say.emplace("subject leave", [](std::ostream& out, const rec& request, const result&) {
    out << fmt::format("You left subject {}\n", requestAs<api::LeaveSubjectRequest>(request).ID);
  });
  // These three print through sayJoin, so a request reads alike whether it was just made,
  // withdrawn or answered.
  say.emplace("subject request", sayJoinOf<api::RequestToJoinSubjectResult>());
  say.emplace("subject withdraw", sayJoinOf<api::WithdrawSubjectJoinRequestResult>());
  say.emplace("subject answer", sayJoinOf<api::AnswerSubjectJoinRequestResult>());
  say.emplace("subject requests",
              sayFor<api::ListSubjectJoinRequestsResult>(
                  [](std::ostream& out, const rec& request, api::ListSubjectJoinRequestsResult& r) {
                    // Returns before the table and the hint below it, as there is nobody to
                    // answer.
                    if (r.GetItems().empty()) {
                      out << "No join requests waiting\n";
                      return;
                    }
                    std::vector<std::vector<std::string>> rows{{"MEMBER", "ASKED", "NOTE"}};
                    for (const auto& j : r.GetItems()) {
                      if (j == nullptr) continue;
                      // The note is limited to 60 to fit a table cell, where sayJoin allows 200 on
                      // a line of its own. A missing note leaves its cell empty.
                      rows.push_back(cells({j->Member, localTime(j->RequestedAt),
                                            j->Note ? firstLine(*j->Note, 60) : std::string()}));
                    }
                    writeTable(out, rows);
                    // The subject's id comes from the request, so the command is complete but for
                    // USERNAME, which is to be filled from the MEMBER column.
                    out << fmt::format(
                        "Answer: quav subject answer {} USERNAME --approve (or --approve=false)\n",
                        requestAs<api::ListSubjectJoinRequestsRequest>(request).ID);
                  }));
  say.emplace("webhook coverage",
              sayFor<api::GetWebhookCoverageResult>(
                  [](std::ostream& out, const rec&, api::GetWebhookCoverageResult& r) {
                    sayCoverage(out, r);
                  }));
  say.emplace("webhook object-events",
              sayFor<api::ListObjectEventsResult>(
                  [](std::ostream& out, const rec&, api::ListObjectEventsResult& r) {
                    sayObjectEvents(out, r);
                  }));
}

}  // namespace quav::cli
