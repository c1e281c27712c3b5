// Creating sessions: the Agent a session runs as, its folder, its harness and title, and the row
// written through a command receipt so that a repeated request answers the first result. A
// create starts no harness process.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/platform/home.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/fork.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/sessions.h"
#include "app/module/session/service/statuses.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr size_t kTitleMax = 200;

// A fork's default title: its parent's cut to 193 characters (code points), then " (fork)", so
// that it stays within a title's 200.
std::string ForkTitle(const std::string& parent) {
  size_t end = 0;
  // Each round steps over one lead byte and then the continuation bytes after it (10xxxxxx), so
  // the cut never splits a character. A parent title of 200 two-byte characters ends at byte 386,
  // and the 7 characters of the suffix bring it to 200.
  for (int n = 0; end < parent.size() && n < 193; ++n) {
    ++end;
    while (end < parent.size() && (static_cast<unsigned char>(parent[end]) & 0xC0) == 0x80) ++end;
  }
  return parent.substr(0, end) + " (fork)";
}

// Matches "se_" and exactly 32 lowercase hex digits, 35 characters in all. The pattern is compiled
// once, on first use.
const RE2& SessionIDPattern() {
  static const RE2 re("^se_[0-9a-f]{32}$");
  return re;
}
const RE2& HarnessPattern() {
  static const RE2 re("^[a-z0-9._-]{1,64}$");
  return re;
}

// Trims ASCII white space at both ends and leaves inner spaces alone. Text that is all blanks
// gives an empty string, which callers treat the same as a missing value.
std::string TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool IsAgentName(std::string_view name) {
  // Letters, marks and digits of any script. The length is counted apart: a repeat bound on
  // these classes makes a matcher too large for RE2's fast path.
  static const RE2 re("[\\p{L}\\p{M}\\p{N}._-]+");
  // Counted in characters, not bytes: a name of 64 three-byte letters is 192 bytes long and still
  // passes.
  const size_t runes = base::RuneCount(name);
  return runes >= 1 && runes <= 64 && RE2::FullMatch(name, re);
}

// The time is shown in the device's local zone, to the minute, so two sessions created in the same
// minute can get equal titles.
std::string DefaultTitle(const std::string& harness, base::Time at) {
  const std::time_t t = static_cast<std::time_t>(base::UnixMilli(at) / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return harness + " " + buf;
}

// Decides by the relative path rather than a string prefix: for folder /a/b, the path /a/b/c gives
// "c" and is inside, while /a/bc gives "../bc" and is not. Paths with no relative form count as
// outside.
bool Within(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  std::optional<std::string> rel = base::RelPath(folder, path);
  if (!rel) return false;
  // Tests for ".." as a whole path element, so that a child whose name merely starts with two
  // dots, such as "..x", still counts as inside.
  return *rel != ".." && !rel->starts_with("../");
}

// The references are bound through `needs_`, not the moved-from argument. Every pointer
// dereferenced here must be set, and what it points to must outlive this part.
Sessions::Sessions(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      ws_(*needs_.Workspace),
      harnesses_(*needs_.Harnesses),
      reports_(*needs_.Reports),
      statuses_(*needs_.Statuses),
      views_(*needs_.Views),
      packing_(*needs_.Packing),
      holders_(*needs_.Holders) {}

// ---- the folder ----

std::string Sessions::home() {
  if (opt_.Home) return opt_.Home();
  return platform::HomeDir();
}

// Gives false only for something that exists and is not a folder; a failed stat throws instead,
// and CheckWorkdir turns the two into different refusals. A symbolic link to a folder counts as a
// folder, since stat follows it.
bool Sessions::isFolder(const std::string& path) {
  if (opt_.IsFolder) return opt_.IsFolder(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  return S_ISDIR(st.st_mode);
}

// Expands a leading "~" only when it stands alone or before a slash: with home /h, "~/src" becomes
// "/h" + "/src". A form like "~bob" stays as it is and is refused as not absolute.
std::string Sessions::cleanWorkdir(const std::string& path) {
  const std::string given = TrimSpaces(path);
  std::string p = given;
  if (p == "~" || p.starts_with("~/")) {
    std::string h;
    try {
      h = home();
    } catch (const std::exception&) {
      // With no home known the "~" stays in place, so the absolute-path check below refuses the
      // path as it was given.
      h.clear();
    }
    if (!h.empty()) p = h + p.substr(1);
  }
  if (!base::IsAbsPath(p)) throw fail::SessionWorkdirNotAbsolute(given);
  return base::CleanPath(p);
}

std::string Sessions::CheckWorkdir(const std::string& path) {
  // Checked first, because a blank path would otherwise be refused as not absolute.
  if (TrimSpaces(path).empty()) throw fail::SessionWorkdirMissing();
  const std::string folder = cleanWorkdir(path);
  bool dir = false;
  try {
    dir = isFolder(folder);
  } catch (const std::exception&) {
    // Any failure to look at the path ends here, a denied permission as well as a missing folder.
    throw fail::SessionNoFolderDevice(folder);
  }
  if (!dir) throw fail::SessionNotFolder(folder);
  return folder;
}

// ---- Agents ----

std::shared_ptr<api::HostedAgent> Sessions::agentNamed(const std::string& name) {
  // A null result means only that the Agent was not found. Other errors are passed on, so that a
  // failed lookup is not taken for a missing Agent.
  if (opt_.Agents == nullptr) throw fail::SessionDeviceCannotResolveAgents();
  try {
    return opt_.Agents->Agent(name);
  } catch (const std::exception& e) {
    const auto* f = base::As<fail::Error>(e);
    if (f != nullptr && f->Code() == api::Code::NOT_FOUND) return nullptr;
    throw;
  }
}

// ---- creating ----

api::CreateSessionResult Sessions::Create(const api::CreateSessionRequest& req) {
  return CreateAs(req, Spec{});
}

api::CreateSessionResult Sessions::CreateWith(const api::CreateSessionRequest& req,
                                              const Spec& spec) {
  // The id must be given and well formed here; CreateAs does not check its form and takes an empty
  // one as a request for a new id.
  if (!RE2::FullMatch(spec.ID, SessionIDPattern())) throw fail::SessionIdMalformed();
  return CreateAs(req, spec);
}

api::CreateSessionResult Sessions::CreateAs(const api::CreateSessionRequest& req,
                                            const Spec& spec) {
  // No Agent rename runs between the lookup of the Agent and the stored row.
  OnExit references{core_.holdAgentReferences()};
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string payload = receipt::PayloadOf(req);
  // A repeated command is answered before any check below, so it still gets its first result if,
  // say, the Agent has been paused since.
  if (auto stored = commands_.receipts().Replay<api::CreateSessionResult>(command_id, payload))
    return *stored;
  api::CreateSessionResult r;

  // Such a session takes its folder and harness from the spec, skips the Agent checks and is
  // stored with an empty Agent name.
  const bool own = !spec.Purpose.empty();  // a host's own session
  std::string folder = spec.Workdir;
  std::string harness = spec.Harness;
  std::string agent_name;
  if (!own) {
    agent_name = TrimSpaces(req.AgentName.value_or(""));
    if (agent_name.empty()) throw fail::SessionAgentRequired();
    if (!IsAgentName(agent_name)) {
      throw fail::SessionNameAgentHostedAccountDevice();
    }
    std::shared_ptr<api::HostedAgent> agent;
    // The spec's Agent counts only when the service has no Agent lookup; otherwise the lookup
    // decides.
    if (opt_.Agents == nullptr && spec.Agent) {
      agent = spec.Agent;
    } else {
      agent = agentNamed(agent_name);
    }
    if (!agent || agent->Name != agent_name) {
      throw fail::SessionDeviceHostsNoAgentAccount(agent_name);
    }
    if (agent->Paused) throw fail::SessionAgentPausedResumeBeforeStarting(agent_name);
    if (!agent->Workdir || agent->Workdir->empty()) {
      throw fail::SessionAgentHasNoFolder(agent_name);
    }
    folder = *agent->Workdir;
    harness = agent->Harness;
  }
  // Checked even when the request names another folder, and kept as `base` to tell later whether
  // the chosen folder lies outside it.
  const std::string base = CheckWorkdir(folder);
  folder = base;

  const bool carry = req.WorktreeCarry.value_or(false);
  const bool worktree = req.Worktree.value_or(false);
  // These combinations are refused before anything is made on disk.
  if (spec.Clone) {
    if (own) throw fail::SessionHostSessionNamesRepository();
    if (!TrimSpaces(req.Workdir.value_or("")).empty()) {
      throw fail::SessionRepositoryWorktreeOwnFolder();
    }
    if (carry) throw fail::SessionCloneNoUncommittedChanges();
    if (!spec.ForkOf.empty()) throw fail::SessionForkNamesNoRepository();
  }

  std::string requested = req.Workdir.value_or("");
  // A fork's parent whose worktree the fork's own is made from, and whether a turn of it runs.
  std::optional<model::Session> parent_worktree;
  bool parent_running = false;
  // A fork that names no folder follows its parent: a parent with a worktree leads to a new one
  // made from it, any other parent lends its own folder, which then passes the same check as a
  // requested one.
  if (!spec.ForkOf.empty() && requested.empty()) {
    std::optional<model::Session> parent;
    try {
      st_->Read([&](store::Tx& tx) {
        parent = dal::GetSession(tx, spec.ForkOf);
        if (parent && !parent->RuntimeID.empty()) {
          parent_running = dal::RunningTurn(tx, parent->RuntimeID).has_value();
        }
      });
    } catch (const std::exception&) {
      parent.reset();  // a parent that cannot be read is no parent
    }
    if (parent) {
      if (parent->Worktree) {
        parent_worktree = parent;
      } else {
        requested = parent->Workdir;
      }
    }
  }
  bool chosen = false;
  if (!TrimSpaces(requested).empty()) {
    if (own) throw fail::SessionHostSessionNamesWorkdir();
    folder = CheckWorkdir(requested);
    // True only for a folder outside the base: with base /w, a request for /w/a leaves it false
    // and /x sets it. Both sides go through RealFolder so that they are compared in the same form.
    chosen = !Within(RealFolder(folder), RealFolder(base));
  }

  if (!RE2::FullMatch(harness, HarnessPattern())) throw fail::SessionHarnessNameMalformed();
  harnesses_.Usable(harness);

  std::string title;
  if (req.Title) title = hostcontract::Text("title", *req.Title, kTitleMax);

  if (req.WorktreeBase && !worktree) throw fail::SessionBaseWhatNewWorktreeStarts();
  if (carry && !worktree) throw fail::SessionUncommittedChangesBroughtIntoNew();
  if (worktree && own) throw fail::SessionHostSessionNamesWorktree();

  // Settled before the worktree is made, because the worktree's short name is derived from it.
  const std::string id = spec.ID.empty() ? core_.newID("se_") : spec.ID;
  // The session's place: a worktree of its own, made before the write and removed again when the
  // write fails or turns out to be a replay.
  std::optional<Workspace::MadeWorktree> made;
  const std::string base_name = req.WorktreeBase.value_or("");
  // The order matters: an explicitly requested worktree wins over one made from the fork's parent.
  // A clone always counts as a chosen folder, a requested worktree keeps the value found above,
  // and a fork takes its parent's.
  if (spec.Clone) {
    made = ws_.makeCloneWorktree(*spec.Clone, base_name, Workspace::shortName(id));
    folder = made->folder;
    chosen = true;
  } else if (worktree) {
    made = ws_.makeWorktree(folder, base_name, Workspace::shortName(id), carry);
    folder = made->folder;
  } else if (parent_worktree) {
    made = ws_.forkWorktree(*parent_worktree, parent_running, id);
    folder = made->folder;
    chosen = parent_worktree->FolderChosen;
  }
  // Captures `made` by reference, so it acts on every exit, thrown or returned, until `made` is
  // reset. It is set up before the repository lookup, so a throw there also removes the worktree.
  OnExit drop{[&] {
    if (made) ws_.dropWorktree(*made);
  }};
  const std::optional<model::Repository> repository =
      ws_.repositoryOf(ctx_, folder, made ? std::optional<model::Worktree>(made->w) : std::nullopt);

  // One time serves the row, the default title and the receipt, so they agree.
  const base::Time at = core_.now();
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    harnesses_.Capabilities(harness, api::Code::INVALID_ARGUMENT);
    model::Session s;
    s.ID = id;
    s.ProjectID = spec.ProjectID;
    s.SubjectID = spec.SubjectID;
    s.CreatedBy = spec.CreatedBy;
    s.Automation = spec.Automation;
    s.FlowStep = spec.FlowStep;
    s.Purpose = spec.Purpose;
    s.Title = title.empty() ? DefaultTitle(harness, at) : title;
    s.Harness = harness;
    s.State = model::State::kActive;
    s.Version = 1;
    s.CreatedAt = at;
    s.UpdatedAt = at;
    s.Workdir = folder;
    s.AgentName = agent_name;
    s.FolderChosen = chosen;
    if (made) s.Worktree = made->w;
    s.Repository = repository;
    // Only an id given by the caller is looked up. The check shares the transaction with the
    // insert, so no other write can take the id in between.
    if (!spec.ID.empty() && dal::GetSession(tx, spec.ID)) {
      throw fail::SessionIdTaken(spec.ID);
    }
    std::shared_ptr<Workspace::ForkCopy> fork;
    if (!spec.ForkOf.empty()) {
      fork = ws_.forkOf(tx, spec.ForkOf, s);
      // A title given in the request wins; otherwise the fork's title replaces the default set
      // above.
      if (title.empty()) s.Title = ForkTitle(Workspace::forkTitle(*fork));
    }
    dal::InsertSession(tx, s);
    if (fork) ws_.writeFork(tx, at, s, *fork);
    api::CreateSessionResult out;
    out.Session = std::make_shared<api::Session>(pack::Session(devc_, s));
    out.Receipt = hostcontract::Receipt(command_id, s.Version, at);
    return out;
  };
  // Looks for the receipt again, since two equal requests can both get past the early replay. The
  // later one then gets the stored result, its worktree is dropped on return and no notices go
  // out.
  r = commands_.Written<api::CreateSessionResult>(command_id, payload, write, &replayed);
  if (replayed) return r;
  if (made) {
    // Must come before the calls below: if one of them threw with `made` still set, the folder
    // named by the stored row would be removed.
    made.reset();  // the session holds it now
    ws_.keepWorktrees();
  }
  // Watchers are told only after the write has succeeded, so they can find the new session.
  reports_.publishChanged();
  statuses_.notifyStatus(id);
  return r;
}

}  // namespace quav::session::service
