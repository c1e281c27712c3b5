// The workspace's git runner and where session worktrees live: the worktree root, one folder a
// repository under it, one folder a session in that; and making a session's worktree and place.
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/platform/beneath.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/stopping.h"
#include "app/module/session/service/workspace.h"
#include "app/module/session/settings.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/agent.h"
#include "server/api/model/session.h"

namespace quav::session::service {

base::Duration Workspace::worktreeTimeout() const { return LiveDuration(opt_, "worktree_timeout"); }

// Each call starts a full new period, so a method with several git steps takes one context and
// passes it through them all.
base::Context Workspace::worktreeDeadline() { return ctx_.WithTimeout(worktreeTimeout()); }

// The setting wins, then the default in the data folder, then the system's temporary folder. A
// relative setting is refused, not resolved against the process's current folder.
std::string Workspace::worktreeRoot() {
  const std::string set(base::TrimUnicodeSpace(LiveText(opt_, "worktree_root")));
  if (!set.empty()) {
    if (!base::IsAbsPath(set)) throw fail::SessionWorktreeRootNotAbsolute(set);
    return base::CleanPath(set);
  }
  if (std::string in_data = session::FolderDefault("worktree_root", opt_.DataDir); !in_data.empty())
    return in_data;
  return base::JoinPath(std::filesystem::temp_directory_path().string(), "quav-worktrees");
}

// The hash covers the whole path, so `/a/app` and `/b/app` share the readable part `app` but get
// different folders. The cast to unsigned keeps bytes of 0x80 and above, as in UTF-8 names, from
// counting as control characters.
std::string Workspace::repoFolder(const std::string& repo) {
  std::string name = base::BasePath(repo);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '-';
  }
  return name + "-" + base::Sha256Hex(repo).substr(0, 8);
}

std::string Workspace::shortName(const std::string& session_id) {
  return session_id.size() <= 8 ? session_id : session_id.substr(session_id.size() - 8);
}

// Tries the short name itself, then `-2` up to `-9`: with `abcd1234` taken, the next candidate is
// `abcd1234-2`. After nine taken names it throws. Only the parent is created here; the chosen
// folder is left for `git worktree add` to make.
std::string Workspace::freeWorktreeDir(const std::string& repo, const std::string& short_name) {
  const std::string parent = base::JoinPath(worktreeRoot(), repoFolder(repo));
  std::string chosen;
  for (int i = 1; i <= 9 && chosen.empty(); ++i) {
    std::string candidate = base::JoinPath(parent, short_name);
    if (i > 1) candidate += "-" + std::to_string(i);
    // Only a plain "nothing there" frees a name; any other answer counts as taken.
    if (base::LstatErrno(candidate) == ENOENT) chosen = candidate;
  }
  if (chosen.empty()) throw fail::SessionWorktreeFoldersThere(parent);
  try {
    base::MakeDirs(parent, 0755);
  } catch (const std::exception& e) {
    throw fail::SessionWorktreeParentNotMade(parent, e.what());
  }
  return chosen;
}

// A git run that fails or runs out of time counts as no, and so does a bare repository, where git
// has no top folder to print.
bool Workspace::inRepository(const std::string& folder) {
  const GitOutput r =
      gitIn(worktreeDeadline(), RealFolder(folder), {}, {"rev-parse", "--show-toplevel"});
  return !r.err && !base::TrimUnicodeSpace(r.out).empty();
}

// ---- making a session's worktree ----

namespace {

// Whether the context's own deadline has passed (a cancelled context is not a time-out).
bool DeadlinePassed(const base::Context& ctx) {
  const std::optional<base::Duration> left = ctx.Remaining();
  // A context without a deadline has no remaining time to report and so never counts as late.
  return left && *left <= base::Duration::zero();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Whether the text holds a C0 or C1 control character or DEL.
bool HasControl(std::string_view s) {
  // Decodes whole characters instead of testing bytes, since bytes 0x80 to 0x9f also occur inside
  // ordinary UTF-8 characters: `À` is C3 80 but decodes to 0xC0 and passes.
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    if (r.value < 0x20 || r.value == 0x7f || (r.value >= 0x80 && r.value <= 0x9f)) return true;
    // A decoded size of zero still moves on by one byte, so the loop must end.
    s.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  return false;
}

bool IsHexCommit(std::string_view s) {
  if (s.size() < 7 || s.size() > 40) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Runs fn; a failure once the deadline has passed is the time-out `late` instead.
template <class F>
auto BeforeDeadline(const base::Context& ctx, const fail::Error& late, F&& fn) {
  try {
    return fn();
  } catch (...) {
    // The original error is dropped here, because a git run ended by the deadline would otherwise
    // look like a wrong folder or branch. A cancelled context keeps its own error.
    if (DeadlinePassed(ctx)) throw late;
    throw;
  }
}

}  // namespace

struct Workspace::WorktreeUnit {
  // The repository a worktree made from `top` belongs to: the main work tree when `top` is a
  // linked worktree (which may itself be removed later, a session's own among them), else `top`.
  static std::string mainTop(const base::Context& ctx, const std::string& top) {
    // Git prints two lines, the work tree's own git folder and the shared one. For a linked
    // worktree these are like `/r/.git/worktrees/x` and `/r/.git`, which gives `/r`. The absolute
    // format is needed for the comparison below, as git may otherwise print relative paths.
    const GitOutput r = Workspace::gitIn(
        ctx, top, {}, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    if (r.err) return top;
    const std::string out = Trimmed(r.out);
    const size_t nl = out.find('\n');
    if (nl == std::string::npos) return top;
    const std::string own = Trimmed(out.substr(0, nl)), common = Trimmed(out.substr(nl + 1));
    // Only a linked worktree has a git folder of its own beside the shared one.
    if (own == common || base::BasePath(common) != ".git") return top;
    return RealFolder(base::DirPath(common));
  }

  // The full id of the commit the reference names; empty when it names none.
  static std::string commitOf(const base::Context& ctx, const std::string& dir,
                              const std::string& ref) {
    // The `^{commit}` suffix follows an annotated tag to its commit and rejects names of trees or
    // files. `--end-of-options` keeps a name with a leading dash from being read as an option. A
    // failed or timed-out run also gives the empty answer.
    const GitOutput r = Workspace::gitIn(
        ctx, dir, {}, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"});
    return r.err ? "" : Trimmed(r.out);
  }

  // The commit and label of the base in a clone: the remote's branch before a tag before a local
  // branch before a plain name; without a name, the remote's default branch.
  static std::pair<std::string, std::string> cloneBase(const base::Context& ctx,
                                                       const std::string& named,
                                                       const std::string& repo,
                                                       const std::string& dir) {
    const std::string name = Trimmed(named);
    if (name.rfind('-', 0) == 0 || HasControl(name)) {
      throw fail::SessionCloneBaseNotFound(name, repo);
    }
    if (name.empty()) {
      // The remote's HEAD names its default branch: `refs/remotes/origin/main` gives that branch's
      // commit and the label `origin/main`. A HEAD that is absent or names no commit is an error,
      // with no guess at a usual branch name.
      const GitOutput head =
          Workspace::gitIn(ctx, dir, {}, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
      const std::string ref = head.err ? "" : Trimmed(head.out);
      const std::string commit = ref.empty() ? "" : commitOf(ctx, dir, ref);
      if (commit.empty()) throw fail::SessionCloneNoDefaultBranch(repo);
      constexpr std::string_view kRemotes = "refs/remotes/";
      return {commit, ref.rfind(kRemotes, 0) == 0 ? ref.substr(kRemotes.size()) : ref};
    }
    std::vector<std::pair<std::string, std::string>> candidates;  // ref, label
    candidates.emplace_back("refs/remotes/origin/" + name, "origin/" + name);
    // For `origin/dev` the candidate above looks for a remote branch literally called
    // `origin/dev`; this one then finds `dev` on the remote.
    if (name.rfind("origin/", 0) == 0) candidates.emplace_back("refs/remotes/" + name, name);
    candidates.emplace_back("refs/tags/" + name, name);
    candidates.emplace_back("refs/heads/" + name, name);
    // The name as typed is tried last and only for a full reference or 7 to 40 hex digits, so a
    // branch or tag spelt like a commit id wins over the commit.
    if (name.rfind("refs/", 0) == 0 || IsHexCommit(name)) candidates.emplace_back(name, name);
    for (const auto& [ref, label] : candidates) {
      std::string commit = commitOf(ctx, dir, ref);
      if (!commit.empty()) return {std::move(commit), label};
    }
    throw fail::SessionCloneBaseNotFound(name, repo);
  }

  // Copies one untracked entry: a symbolic link as a link, a regular file with its permission
  // bits; anything else is left out.
  static void copyEntry(const std::string& from, const std::string& to) {
    // Looks at the entry itself, not at what a link points to, so a link to a folder or a missing
    // target is still carried as a link.
    const platform::FileInfo st = platform::Lstat(from);
    base::MakeDirs(base::DirPath(to), 0755);
    if (st.Link()) {
      // The link's text is copied unchanged, so a relative link resolves from its new place in the
      // worktree.
      base::MakeSymlink(base::ReadLink(from), to);
      return;
    }
    // This also skips a nested repository, which git lists as a single folder entry.
    if (!st.Regular()) return;
    base::CopyFile(from, to, st.mode & 0777);
  }

  // Brings the top's uncommitted changes of tracked files and its untracked files that are not
  // ignored into the new worktree; the top itself is left as it was.
  static void carryChanges(const base::Context& ctx, const std::string& top,
                           const std::string& dir) {
    // `stash create` writes the changes as a commit without touching the files or the stash list,
    // and prints nothing when no tracked file changed. Making that commit needs an identity, hence
    // the extra environment.
    const GitOutput stash = Workspace::gitIn(ctx, top, HostCommitIdentity(), {"stash", "create"});
    if (stash.err) throw base::Error("git could not read them");
    const std::string id = Trimmed(stash.out);
    if (!id.empty()) {
      // The new worktree shares the repository's objects, so the id resolves there too. Without
      // `--index` git does not restore the split between staged and unstaged changes.
      const GitOutput applied =
          Workspace::gitIn(ctx, dir, {}, {"stash", "apply", "--quiet", "--end-of-options", id});
      if (applied.err) throw base::Error("git could not apply them");
    }
    // The stash commit leaves untracked files out, so they are copied one by one. With `-z` the
    // names come unquoted and end in a NUL, so spaces, newlines and non-ASCII names survive.
    const GitOutput others =
        Workspace::gitIn(ctx, top, {}, {"ls-files", "-z", "--others", "--exclude-standard"});
    if (others.err) throw base::Error("git could not list the untracked files");
    std::string_view rest = others.out;
    while (!rest.empty() && !ctx.Done()) {
      const size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      // With the output `a\0b\0` this takes `a`, then `b`, and then leaves `rest` empty. A last
      // name without its NUL is still taken.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (entry.empty()) continue;
      try {
        copyEntry(base::JoinPath(top, entry), base::JoinPath(dir, entry));
      } catch (...) {
        throw base::Error(std::string(entry) + ": " + base::TextOf(std::current_exception()),
                          std::current_exception());
      }
    }
    // The loop also stops when the context ends; throwing here keeps a partial copy from passing
    // for a complete one.
    if (ctx.Done()) throw base::ContextError(ctx);
  }

  // The top of the old folder's worktree, kept as a snapshot and then removed; left on disk when
  // its changes could not be kept, so that nothing the session's folder held is lost.
  static void dropOld(Workspace& s, const std::string& session_id, const model::Worktree& old,
                      const std::string& old_folder) {
    try {
      const base::Context ctx = s.worktreeDeadline();
      // The session's folder may lie below the worktree's top, so git is asked for the top. When
      // it gives none, nothing is removed.
      const GitOutput r = Workspace::gitIn(ctx, old_folder, {}, {"rev-parse", "--show-toplevel"});
      const std::string top = r.err ? "" : Trimmed(r.out);
      if (top.empty()) return;
      // The repository's own checkout is never a session's worktree to remove.
      if (RealFolder(top) == RealFolder(old.Repository)) return;
      std::string kept;
      try {
        // The snapshot must come before the removal, which is forced and discards changed and
        // untracked files.
        kept = s.snapshot(ctx, top, old.BaseCommit, session_id);
      } catch (const std::exception& e) {
        s.log_.Warn("the session's old worktree is left in place: its changes could not be kept",
                    {{"session", session_id}, {"dir", top}, base::log::Err("error", e)});
        return;
      }
      // `dropWorktree` reads only the worktree's folder and its repository, so the other fields
      // can stay empty.
      Workspace::MadeWorktree m;
      m.dir = top;
      m.w = old;
      s.dropWorktree(m);
      if (!kept.empty()) {
        s.log_.Info("the session's old worktree was removed; its changes are kept",
                    {{"session", session_id}, {"dir", top}, {"snapshot", kept}});
      }
    } catch (const std::exception& e) {
      // `SetPlace` calls this after the session's new place is written, so a failure is logged and
      // does not fail the change.
      s.log_.Warn("the session's old worktree could not be removed",
                  {{"session", session_id}, base::log::Err("error", e)});
    }
  }
};

// Finds the repository's top, fixes the base as a commit id, picks a free folder, adds the
// worktree and then carries the changes if asked. One deadline covers the git steps. Once it
// returns, the caller owns the worktree and must drop it if it is not stored with a session.
Workspace::MadeWorktree Workspace::makeWorktree(const std::string& folder, const std::string& base,
                                                const std::string& short_name, bool carry) {
  const base::Context ctx = worktreeDeadline();
  const fail::Error late = fail::SessionWorktreeTookTooLong();
  struct Found {
    std::string top, rel, named, commit;
  };
  const Found f = BeforeDeadline(ctx, late, [&] {
    Found f;
    const GitOutput r = gitIn(ctx, RealFolder(folder), {}, {"rev-parse", "--show-toplevel"});
    const std::string out = r.err ? "" : Trimmed(r.out);
    if (out.empty()) throw fail::SessionFolderNoGitRepositoryNew(folder);
    f.top = RealFolder(out);
    // For top `/r` and folder `/r/sub/x` the relative path is `sub/x`. Testing for `..` alone or a
    // leading `../` refuses folders outside the top but still accepts one named `..data`.
    const std::optional<std::string> rel = base::RelPath(f.top, RealFolder(folder));
    if (!rel || *rel == ".." || rel->rfind("../", 0) == 0) {
      throw fail::SessionFolderNotWithinRepository(folder, f.top);
    }
    f.rel = *rel;
    f.named = Trimmed(base);
    // Carried changes were made on top of what the folder is on, so that must be the base, and a
    // base named along with them is refused.
    if (carry || f.named.empty()) {
      if (carry && !f.named.empty()) throw fail::SessionUncommittedChangesBroughtIntoWorktree();
      const GitOutput head = gitIn(ctx, f.top, {}, {"symbolic-ref", "--quiet", "--short", "HEAD"});
      f.named = head.err ? "" : Trimmed(head.out);
      // With a detached HEAD there is no branch name, so the recorded base is the word `HEAD`.
      if (f.named.empty()) f.named = "HEAD";
    }
    // Git would read it as an option, whatever follows.
    if (f.named.rfind('-', 0) == 0) throw fail::SessionNoBranchTagCommit(f.named, f.top);
    // The name is turned into an id once, and the worktree is made from that id, so a branch that
    // moves in the meantime does not change the result.
    f.commit = WorktreeUnit::commitOf(ctx, f.top, f.named);
    if (f.commit.empty()) throw fail::SessionNoBranchTagCommit(f.named, f.top);
    return f;
  });
  const std::string& top = f.top;
  const std::string& named = f.named;
  const std::string& commit = f.commit;
  const std::string repository =
      BeforeDeadline(ctx, late, [&] { return WorktreeUnit::mainTop(ctx, top); });
  // Naming by the main repository puts worktrees made from one of its linked worktrees in the same
  // parent folder as the others.
  const std::string dir = freeWorktreeDir(repository, short_name);

  MadeWorktree made;
  // With top `/r` and the session in `/r/sub`, the session runs in `sub` of the new worktree.
  made.folder = base::JoinPath(dir, f.rel);
  made.dir = dir;
  made.w.Repository = repository;
  made.w.Base = named;
  made.w.BaseCommit = commit;
  made.w.Carried = carry;
  made.w.Dir = dir;
  BeforeDeadline(ctx, late, [&] {
    // Detached, because git refuses to check out a branch that another worktree already has
    // checked out, as the person's own checkout often does.
    const GitOutput r = gitIn(
        ctx, top, {}, {"worktree", "add", "--quiet", "--detach", "--end-of-options", dir, commit});
    if (!r.err) return;
    // An add cut short may have registered the worktree already.
    if (base::LstatErrno(dir) == 0) dropWorktree(made);
    throw fail::SessionGitCouldNotMakeWorktree(dir, named);
  });
  if (carry) {
    try {
      WorktreeUnit::carryChanges(ctx, top, dir);
    } catch (const std::exception& e) {
      // A worktree with only part of the changes is never handed out: it is removed first, then
      // the error tells a time-out from a failed copy.
      dropWorktree(made);
      if (DeadlinePassed(ctx)) throw fail::SessionBringingUncommittedChangesTookLonger();
      throw fail::SessionUncommittedChangesCouldNotBrought(top, e.what());
    }
  }
  return made;
}

// Works like `makeWorktree`, but starts from the clone's references and has no changes to carry.
// The session runs at the worktree's top. `Repository` holds the clone's folder, `Clone` the
// repository's name, and `Base` the label, which may differ from what was asked: `dev` can become
// `origin/dev`.
Workspace::MadeWorktree Workspace::makeCloneWorktree(const CloneReady& clone,
                                                     const std::string& base,
                                                     const std::string& short_name) {
  const base::Context ctx = worktreeDeadline();
  const fail::Error late = fail::SessionWorktreeTookTooLong();
  const std::pair<std::string, std::string> found = BeforeDeadline(
      ctx, late, [&] { return WorktreeUnit::cloneBase(ctx, base, clone.Repo, clone.Dir); });
  const std::string& commit = found.first;
  const std::string& label = found.second;
  const std::string dir = freeWorktreeDir(clone.Dir, short_name);
  MadeWorktree made;
  made.folder = dir;
  made.dir = dir;
  made.w.Repository = clone.Dir;
  made.w.Base = label;
  made.w.BaseCommit = commit;
  made.w.Dir = dir;
  made.w.Clone = clone.Repo;
  // A default time means no fetch time is known, and the record's field then stays unset.
  if (clone.FetchedAt != base::Time{}) made.w.FetchedAt = base::UnixMilli(clone.FetchedAt);
  made.w.FetchFailed = clone.FetchFailed;
  BeforeDeadline(ctx, late, [&] {
    const GitOutput r =
        gitIn(ctx, clone.Dir, {},
              {"worktree", "add", "--quiet", "--detach", "--end-of-options", dir, commit});
    if (!r.err) return;
    if (base::LstatErrno(dir) == 0) dropWorktree(made);
    throw fail::SessionGitCouldNotMakeWorktree(dir, label);
  });
  return made;
}

// Takes a deadline of its own, so cleaning up still works after the deadline of the making has
// passed. Git runs in the repository, not in the folder being removed. `--force` discards changed
// and untracked files, so whatever must survive has to be kept beforehand.
void Workspace::dropWorktree(const MadeWorktree& made) {
  gitIn(worktreeDeadline(), made.w.Repository, {},
        {"worktree", "remove", "--force", "--end-of-options", made.dir});
}

// ---- the session's place ----

bool Workspace::placeOpen(store::Tx& tx, const model::Session& s) {
  // The session's own fields are tested first, so the store is asked for turns only when they
  // allow a change.
  if (!s.Purpose.empty() || s.AgentName.empty() || s.State != model::State::kActive) return false;
  return !dal::HasTurn(tx, s.ID);
}

void Workspace::placeable(store::Tx& tx, std::optional<int64_t> expected, const model::Session& s) {
  // A caller expecting version 3 of a session at 4 is told the version, even if the place is fixed
  // as well. Without an expected version this check is skipped.
  if (expected && *expected != static_cast<int64_t>(s.Version)) {
    throw fail::SessionAtVersion(s.Version);
  }
  if (!placeOpen(tx, s)) throw fail::SessionPlaceFixed();
}

// Does the slow work, checking folders and making the worktree, before the write, and then checks
// the session again inside it. Old files are removed and changes announced only after the write
// has succeeded.
api::SetSessionPlaceResult Workspace::SetPlace(const api::SetSessionPlaceRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> version = hostcontract::ParseVersion(req.ExpectedVersion);
  const std::optional<int64_t> expected =
      version ? std::optional<int64_t>(static_cast<int64_t>(*version)) : std::nullopt;
  const bool worktree = req.Worktree.value_or(false);
  const bool carry = req.WorktreeCarry.value_or(false);
  if (req.WorktreeBase && !worktree) throw fail::SessionBaseWhatNewWorktreeStarts();
  if (carry && !worktree) throw fail::SessionUncommittedChangesBroughtIntoNew();

  const std::string payload = receipt::PayloadOf(req);
  // The claim is held until the method returns. A result already stored for this command and
  // payload is returned before any work, so a repeated request makes no second worktree.
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);
  if (auto stored = commands_.receipts().Replay<api::SetSessionPlaceResult>(command_id, payload))
    return *stored;

  model::Session s;
  try {
    // This early check spares the git work for a session that cannot move; it does not replace the
    // one inside the write.
    st_->Read([&](store::Tx& tx) {
      s = core_.load(tx, req.ID);
      placeable(tx, expected, s);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  OnExit references{core_.holdAgentReferences()};

  if (opt_.Agents == nullptr) throw fail::SessionDeviceCannotResolveAgents();
  std::shared_ptr<api::HostedAgent> agent;
  try {
    agent = opt_.Agents->Agent(s.AgentName);
  } catch (const std::exception&) {
    // A lookup that throws ends in the same error as a missing agent or one without a folder.
    agent.reset();
  }
  if (!agent || !agent->Workdir || agent->Workdir->empty()) {
    throw fail::SessionAgentOrFolderUnreadable(s.AgentName);
  }
  const std::string agent_folder = needs_.CheckWorkdir(*agent->Workdir);
  std::string place = agent_folder;
  bool chosen = false;
  if (const std::string asked = Trimmed(req.Workdir.value_or("")); !asked.empty()) {
    place = needs_.CheckWorkdir(asked);
    // With the agent's folder at `/a`, asking for `/a/sub` does not count as chosen, while `/b`
    // does. This is settled before `place` moves into a new worktree, whose location must not
    // affect it.
    chosen = !Within(RealFolder(place), RealFolder(agent_folder));
  }

  std::optional<MadeWorktree> made;
  if (worktree) {
    made = makeWorktree(place, req.WorktreeBase.value_or(""), shortName(s.ID), carry);
    place = made->folder;
  }
  // The made worktree is removed again unless the session row holding it is written.
  OnExit drop{[&] {
    if (made) dropWorktree(*made);
  }};
  const std::optional<model::Repository> repository =
      repositoryOf(ctx_, place, made ? std::optional<model::Worktree>(made->w) : std::nullopt);
  const base::Time at = core_.now();

  std::optional<model::Worktree> old;
  std::string old_folder;
  bool drop_old = false;
  api::SetSessionPlaceResult r;
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    model::Session cur = core_.load(tx, req.ID);
    // A turn may have begun or the version moved while git ran, so the conditions are tested again
    // on the freshly loaded row.
    placeable(tx, expected, cur);
    needs_.Stopping->stopLiveAs(tx, "place", cur);
    dal::ForgetHarnessConversation(tx, cur.ID);
    old = cur.Worktree;
    old_folder = cur.Workdir;
    // Starts out true for a session with a worktree record and is cleared below only when the new
    // place lies inside that worktree.
    drop_old = old.has_value();
    cur.Workdir = place;
    cur.FolderChosen = chosen;
    cur.Worktree.reset();
    if (made) {
      cur.Worktree = made->w;
    } else if (old && !old->RemovedAt) {
      // A record without its folder is completed by asking git from the session's old folder. If
      // git cannot answer, the write is abandoned, since it would be unknown whether the new place
      // lies inside the old worktree.
      std::string top = old->Dir;
      if (top.empty()) {
        const GitOutput g =
            gitIn(worktreeDeadline(), old_folder, {}, {"rev-parse", "--show-toplevel"});
        if (g.err) throw fail::SessionCurrentWorktreeUnreadable();
        top = Trimmed(g.out);
      }
      // A place inside the worktree keeps it.
      if (!top.empty() && Within(RealFolder(place), RealFolder(top))) {
        cur.Worktree = *old;
        cur.Worktree->Dir = top;
        drop_old = false;
      }
    }
    cur.Version += 1;
    cur.UpdatedAt = at;
    cur.Repository = repository;
    dal::UpdateSession(tx, cur);
    dal::SetPlace(tx, cur.ID, cur.Worktree, cur.FolderChosen, place, repository);
    api::SetSessionPlaceResult out;
    out.Session = std::make_shared<api::Session>(pack::Session(devc_, cur));
    out.Receipt = hostcontract::Receipt(command_id, cur.Version, at);
    return out;
  };
  r = commands_.receipts().Written<api::SetSessionPlaceResult>(command_id, payload, write,
                                                               &replayed);
  // The stored result belongs to an earlier write, so a worktree made by this call is held by no
  // session; `made` is still set and the exit guard removes it.
  if (replayed) return r;
  const bool made_one = made.has_value();
  made.reset();  // the session holds it now
  // Waits until the write has succeeded, because deleted files could not be brought back if the
  // write failed.
  if (drop_old && old) WorktreeUnit::dropOld(*this, s.ID, *old, old_folder);
  // The keep limit can be newly exceeded here only when a worktree was added. `made` is already
  // reset, hence the saved flag.
  if (made_one) keepWorktrees();
  reports_.publishChanged();
  statuses_.notifyStatus(s.ID);
  return r;
}

}  // namespace quav::session::service
