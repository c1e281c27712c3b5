// The changes view of a session's folder: the files changed with their line counts, one file's
// patch, the branch and its commits since it left its base, in five views (the branch since its
// base, unstaged, staged, one commit of the branch, everything since the last turn began). It
// only reads, through the read-only git runner, within one deadline; whatever git does wrong is
// told inside the answer.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/git_reads.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/views.h"
#include "app/module/session/service/workspace.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

using State = api::SessionActivityState;

constexpr char kUnreadable[] = "unreadable";
constexpr char kNoTurn[] = "no_turn";
constexpr char kNoCommit[] = "no_commit";
constexpr char kTimeout[] = "timeout";

// The patch limit when the setting gives none.
// git's empty tree: what a root commit is shown against.
constexpr char kEmptyTree[] = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A commit of the branch as the commit view takes it: empty (the newest) or 7 to 64 lower-case
// hex digits.
bool CommitText(std::string_view c) {
  if (c.empty()) return true;
  if (c.size() < 7 || c.size() > 64) return false;
  return std::all_of(c.begin(), c.end(),
                     [](char x) { return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f'); });
}

// What the patch keeps of a cut output: up to just after its last line feed.
void CutAtLine(std::string& patch) {
  const size_t lf = patch.rfind('\n');
  if (lf != std::string::npos) patch.resize(lf + 1);
}

}  // namespace

bool ChangedPath(std::string_view text) {
  if (text.empty() || text.size() > 4096 || !base::ValidUTF8(text)) return false;
  if (text.front() == '/' || text.front() == '-') return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  while (true) {
    const size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

api::SessionChanges ReadChanges(const base::Context& ctx, const std::string& folder,
                                const std::optional<model::Worktree>& worktree,
                                const std::string& hint, const ChangesQuery& q) {
  api::SessionChanges c;
  c.State = State::UNAVAILABLE;
  c.Files.emplace();
  c.Commits.emplace();
  c.View = q.view;
  auto fail = [&](const char* reason) {
    c.Reason = ctx.Done() ? kTimeout : reason;
    c.Files.emplace();
    return c;
  };
  if (const char* barred = ChangesBarred(ctx, folder, worktree)) return fail(barred);
  if (std::string branch = GitLine(ctx, folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
      !branch.empty()) {
    c.Branch = std::move(branch);
  }
  const DiffBase from = DiffFrom(ctx, folder, worktree, hint, true);
  if (!from.base.empty()) {
    c.Base = from.base;
    c.BaseCommit = from.from;
    c.Commits = BranchCommits(ctx, folder, from.from);
  }
  c.Ahead = from.ahead;
  const std::optional<std::vector<std::string>> filters = NoFilters(ctx, folder);
  if (!filters) return fail(kUnreadable);

  // The diff's cached flag and bases, and whether untracked files show as added ones.
  std::vector<std::string> bases;
  bool cached = false, untracked = true;
  if (q.view == "branch") {
    bases = {from.from};
  } else if (q.view == "unstaged") {
    // the work tree against the index: no bases
  } else if (q.view == "staged") {
    cached = true;
    untracked = false;
    bases = {"HEAD"};
  } else if (q.view == "commit") {
    untracked = false;
    const auto chosen = std::find_if(c.Commits->begin(), c.Commits->end(), [&](const auto& k) {
      return k->Commit.starts_with(q.commit);
    });
    if (chosen == c.Commits->end()) return fail(kNoCommit);
    const std::string id = (*chosen)->Commit;
    const bool parent =
        !GitLine(ctx, folder, {"rev-parse", "--verify", "--quiet", id + "^"}).empty();
    bases = {parent ? id + "^" : kEmptyTree, id};
    c.Commit = id;
  } else if (q.view == "turn") {
    const std::string mark = GitLine(ctx, folder, {"rev-parse", "--verify", "--quiet", q.turn_ref});
    if (mark.empty()) return fail(kNoTurn);
    bases = {mark};
  } else {
    return fail(kUnreadable);  // the caller checks the view
  }

  // The private index lives until the read returns, whatever its outcome.
  std::optional<NewFilesIndex> index;
  if (untracked) {
    try {
      index.emplace(NewFiles(ctx, folder, *filters));
    } catch (...) {
      return fail(IsDeadline(std::current_exception()) ? kTimeout : kUnreadable);
    }
  }
  const std::vector<std::string> env = index ? index->env() : std::vector<std::string>{};
  auto diff = [&](std::vector<std::string> form, const std::string& pathspec) {
    std::vector<std::string> args = *filters;
    args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-renames",
                             "--ignore-submodules=all"});
    if (cached) args.emplace_back("--cached");
    args.insert(args.end(), form.begin(), form.end());
    args.emplace_back("--end-of-options");
    args.insert(args.end(), bases.begin(), bases.end());
    args.emplace_back("--");
    args.push_back(pathspec);
    return args;
  };

  const GitOutput names = ActivityGitEnv(ctx, folder, env, diff({"--name-status", "-z"}, "."));
  if (names.err) return fail(kUnreadable);
  const std::optional<std::vector<PathStatus>> listed = ReadNameStatus(names.out);
  if (!listed) return fail(kUnreadable);
  std::unordered_map<std::string_view, const char*> status;
  status.reserve(listed->size());
  for (const PathStatus& p : *listed) status[p.path] = p.status;

  const GitOutput counts = ActivityGitEnv(ctx, folder, env, diff({"--numstat", "-z"}, "."));
  if (counts.err) return fail(kUnreadable);
  std::vector<std::shared_ptr<api::ChangedFile>> files;
  const bool whole = EachNumstat(counts.out, [&](const NumstatRecord& n) {
    auto f = std::make_shared<api::ChangedFile>();
    f->Path = std::string(n.path);
    const auto it = status.find(n.path);
    f->Status = it == status.end() ? "modified" : it->second;
    f->Added = n.added;
    f->Removed = n.removed;
    f->Binary = n.binary;
    files.push_back(std::move(f));
    return true;
  });
  if (!whole) return fail(kUnreadable);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a->Path < b->Path; });

  const auto at = std::lower_bound(files.begin(), files.end(), q.path,
                                   [](const auto& f, const std::string& p) { return f->Path < p; });
  const bool asked = !q.path.empty() && at != files.end() && (*at)->Path == q.path;
  if (asked) {
    GitOutput patch =
        ActivityGitAtMost(ctx, folder, q.patch_limit, env, diff({}, ":(literal)" + q.path));
    if (patch.err) return fail(kUnreadable);
    if (patch.cut) {
      CutAtLine(patch.out);
      c.PatchCut = true;
    }
    c.Path = q.path;
    c.Patch = ValidText(patch.out);
  }
  c.Files = std::move(files);
  c.State = State::AVAILABLE;
  return c;
}

api::GetSessionChangesResult Workspace::Changes(const api::GetSessionChangesRequest& req) {
  hostcontract::CheckID("id", req.ID);
  if (req.Path && !ChangedPath(*req.Path)) throw fail::SessionNameChangedFilePathRepository();
  model::Session s;
  try {
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // The read is bounded by the service's own life, not the caller's.
  const base::Context ctx = ctx_.WithTimeout(ActivityLimit(opt_));
  int64_t limit = LiveInt(opt_, "changes_patch_bytes");
  if (limit <= 0) limit = DefaultInt("changes_patch_bytes");
  ChangesQuery q;
  q.patch_limit = static_cast<size_t>(std::min<int64_t>(limit, kActivityOutputMax));
  q.view = req.View && !req.View->empty() ? *req.View : "branch";
  q.commit = std::string(base::TrimUnicodeSpace(req.GetCommit()));
  if (q.view == "commit") {
    if (!CommitText(q.commit)) throw fail::SessionNameCommitBranchIdSessionchanges();
  } else if (q.view != "branch" && q.view != "unstaged" && q.view != "staged" && q.view != "turn") {
    throw fail::SessionViewsBranchUnstagedStagedCommit();
  }
  q.turn_ref = "refs/quav/turns/" + s.ID;
  q.path = req.GetPath();
  const auto [folder, hint] = views_.workPlace(ctx, s);
  api::GetSessionChangesResult r;
  r.Changes = std::make_shared<api::SessionChanges>(ReadChanges(ctx, folder, s.Worktree, hint, q));
  r.Changes->Folder = folder;
  r.Changes->ObservedAt = base::FormatRFC3339Milli(core_.now());
  if (req.Path && r.Changes->State == State::AVAILABLE && !r.Changes->Path) {
    throw fail::SessionNotOneFilesChanged(*req.Path);
  }
  return r;
}

}  // namespace quav::session::service
