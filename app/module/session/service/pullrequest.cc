// Pull requests of sessions: the folder's work pushed to a branch of its own and proposed on
// GitHub, or the pull request already open from that branch linked on the session.
//
// Every git and GitHub step runs outside any store transaction, under one time limit. What a
// step did to the repository (a branch made, a push) stays when a later step fails. Texts that
// come from git or gh, or from the repository's configuration, lose the user information of any
// address in them before they are shown, logged or stored: a remote's address may carry a token.
#include "app/module/session/service/pullrequest.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller/github/text.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/git_reads.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/views.h"
#include "app/module/session/service/workspace.h"
#include "app/port/errors.h"
#include "app/port/github.h"
#include "base/ascii.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr size_t kTitleMax = 256;      // code points
constexpr size_t kBodyMax = 65536;     // bytes
constexpr size_t kBranchMax = 256;     // bytes: a name this long is refused
constexpr size_t kBodySubjects = 50;   // commit subjects a made description lists
constexpr int64_t kLeftOutMax = 1000;  // files counted of each kind
constexpr base::Duration kBranchCheck = 10 * base::kSecond;
constexpr std::string_view kGitHubHost = "github.com";

// What the opening steps hand back.
struct Opened {
  port::PullRequest pr;
  bool pushed = false;
  int32_t left_out = 0;
};

// The text as it may be shown: no address in it carries user information.
std::string Shown(std::string_view text) { return github::WithoutCredentials(text); }

std::string Trimmed(std::string_view text) { return std::string(base::TrimUnicodeSpace(text)); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether the text holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool HasControl(std::string_view s) {
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    if (r.value <= 0x1F || (r.value >= 0x7F && r.value <= 0x9F)) return true;
    s.remove_prefix(std::max<size_t>(r.size, 1));
  }
  return false;
}

// The first n code points of a valid UTF-8 text.
std::string FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    at += std::max<size_t>(base::DecodeRune(s.substr(at)).size, 1);
  }
  return std::string(s.substr(0, at));
}

// The pieces of text between the separators, empty ones included.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

const RE2& OwnerPattern() {
  static const RE2 re("[A-Za-z0-9](-?[A-Za-z0-9]){0,38}");
  return re;
}
const RE2& NamePattern() {
  static const RE2 re("[A-Za-z0-9._-]{1,100}");
  return re;
}

// Operations under way in a repository, in the order they are looked for: the marker inside the
// git folder, and the word a refusal names it by.
struct UnderWayMark {
  const char* marker;
  const char* word;
};
constexpr UnderWayMark kUnderWay[] = {
    {"rebase-merge", "rebase"},          {"rebase-apply", "rebase"}, {"MERGE_HEAD", "merge"},
    {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"},  {"BISECT_LOG", "bisect"},
};

}  // namespace

std::string GithubRemote(std::string_view address) {
  const std::string a = Shown(base::TrimUnicodeSpace(address));
  std::string_view rest = a;
  std::string_view path;
  if (StartsWith(rest, "https://")) {
    rest.remove_prefix(8);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    if (!base::EqualFoldAscii(rest.substr(0, slash), kGitHubHost)) return "";
    path = rest.substr(slash + 1);
  } else if (StartsWith(rest, "ssh://")) {
    rest.remove_prefix(6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    std::string_view host = rest.substr(0, slash);
    const size_t at = host.find('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.size() >= 3 && host.substr(host.size() - 3) == ":22") {
      host.remove_suffix(3);
    }
    if (!base::EqualFoldAscii(host, kGitHubHost)) return "";
    path = rest.substr(slash + 1);
  } else if (StartsWith(rest, "git@")) {
    rest.remove_prefix(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "";
    if (!base::EqualFoldAscii(rest.substr(0, colon), kGitHubHost)) return "";
    path = rest.substr(colon + 1);
  } else {
    return "";
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return "";
  const std::string_view owner = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (!RE2::FullMatch(owner, OwnerPattern()) || !RE2::FullMatch(name, NamePattern()) ||
      name == "." || name == "..") {
    return "";
  }
  return std::string(owner) + "/" + std::string(name);
}

struct Workspace::PullRequestUnit {
  using Request = api::CreateSessionPullRequestRequest;

  // The request's own fields, before anything else is touched.
  static void checkPullRequest(Workspace& s, const Request& req) {
    if (req.Title) {
      const std::string_view t = base::TrimUnicodeSpace(*req.Title);
      const size_t n = base::RuneCount(t);
      if (!base::ValidUTF8(*req.Title) || n < 1 || n > kTitleMax || HasControl(t)) {
        throw fail::SessionPullRequestTitleBad(static_cast<int64_t>(kTitleMax));
      }
    }
    if (req.Body) {
      const std::string& b = *req.Body;
      if (b.size() > kBodyMax || b.find('\0') != std::string::npos || !base::ValidUTF8(b)) {
        throw fail::SessionPullRequestBodyTooLong(static_cast<int64_t>(kBodyMax));
      }
    }
    if (req.Branch && !branchName(s, *req.Branch)) {
      throw fail::SessionPullRequestBranchNameBad(*req.Branch, "branch");
    }
    if (req.Base && !branchName(s, *req.Base)) {
      throw fail::SessionPullRequestBranchNameBad(*req.Base, "base");
    }
  }

  // Whether git takes the name for a branch. The plain refusals come first, so that git never
  // sees a name that could read as an option.
  static bool branchName(Workspace& s, const std::string& name) {
    if (name.empty() || name.size() >= kBranchMax || name == "HEAD" || name.front() == '-' ||
        name.find("@{") != std::string::npos || !base::ValidUTF8(name)) {
      return false;
    }
    const GitOutput r = Workspace::gitIn(s.ctx_.WithTimeout(kBranchCheck),
                                         std::filesystem::temp_directory_path().string(), {},
                                         {"check-ref-format", "refs/heads/" + name});
    return !r.err;
  }

  // The session may have a pull request opened now (inside the store read of the opening).
  static void pullRequestOpen(Workspace& s, store::Tx& tx, std::optional<uint64_t> expected,
                              const model::Session& se) {
    if (expected && *expected != se.Version) {
      throw fail::SessionAtVersion(static_cast<int64_t>(se.Version));
    }
    if (se.State != model::State::kActive) throw fail::SessionPullRequestArchived();
    if (se.Worktree && se.Worktree->RemovedAt) throw fail::SessionPullRequestWorktreeRemoved();
    const std::optional<model::Runtime> rt = s.core_.current(tx, se);
    if (rt &&
        (rt->State == model::RuntimeState::kStarting || rt->State == model::RuntimeState::kReady) &&
        dal::RunningTurn(tx, rt->ID)) {
      throw fail::SessionPullRequestAgentWorking();
    }
  }

  // A configuration value of the folder's repository, trimmed; empty when git has none.
  static std::string configLine(const base::Context& ctx, const std::string& folder,
                                const std::string& key) {
    const GitOutput r =
        Workspace::gitIn(ctx, folder, {}, {"config", "--get", "--end-of-options", key});
    return r.err ? "" : Trimmed(r.out);
  }

  // The remote the branch is pushed to.
  static std::string pushRemote(const base::Context& ctx, const std::string& folder,
                                const std::string& branch) {
    for (const std::string& key :
         {"branch." + branch + ".pushRemote", std::string("remote.pushDefault"),
          "branch." + branch + ".remote"}) {
      const std::string v = configLine(ctx, folder, key);
      if (!v.empty() && v != "." && v.front() != '-') return v;
    }
    const GitOutput r = Workspace::gitIn(ctx, folder, {}, {"remote"});
    std::vector<std::string> remotes;
    if (!r.err) {
      std::string word;
      for (char c : r.out + "\n") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
          if (!word.empty()) remotes.push_back(std::move(word));
          word.clear();
        } else {
          word += c;
        }
      }
    }
    if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) return "origin";
    if (remotes.size() == 1 && remotes.front().front() != '-') return remotes.front();
    throw fail::SessionPullRequestNoRemote(folder);
  }

  // "owner/name" of a remote's address on GitHub; empty for any other address.
  static std::string githubRemote(std::string_view address) { return GithubRemote(address); }

  // The base branch: the worktree's recorded base, then the work place's hint, when the remote
  // has it; else the repository's default branch (which may be empty).
  static std::string prBase(const base::Context& ctx, const std::string& folder,
                            const std::string& remote, const std::string& hint,
                            const model::Session& se, const std::string& default_branch) {
    std::vector<std::string> candidates;
    if (se.Worktree && !se.Worktree->Base.empty()) candidates.push_back(se.Worktree->Base);
    candidates.push_back(hint);
    for (const std::string& c : candidates) {
      std::string_view rest = c;
      if (StartsWith(rest, "refs/heads/")) rest.remove_prefix(11);
      if (StartsWith(rest, "refs/remotes/")) rest.remove_prefix(13);
      if (StartsWith(rest, remote + "/")) rest.remove_prefix(remote.size() + 1);
      if (rest.empty() || rest == "HEAD" || rest.front() == '-') continue;
      const std::string name(rest);
      if (!CommitOf(ctx, folder, "refs/remotes/" + remote + "/" + name).empty()) return name;
    }
    return default_branch;
  }

  // Whether the local head holds the pull request's head commit, so that pushing moves the pull
  // request forward.
  static bool prHolds(const base::Context& ctx, const std::string& folder,
                      const std::string& pr_commit, const std::string& local_commit) {
    if (pr_commit.empty() || local_commit.empty() || pr_commit.front() == '-') return false;
    if (pr_commit == local_commit) return true;
    return !ActivityGitEnv(
                ctx, folder, {},
                {"merge-base", "--is-ancestor", "--end-of-options", pr_commit, local_commit})
                .err;
  }

  // The word of the operation under way in the folder's repository; empty when none is.
  static std::string underWay(const base::Context& ctx, const std::string& folder) {
    for (const UnderWayMark& m : kUnderWay) {
      std::string path = GitLine(ctx, folder, {"rev-parse", "--git-path", m.marker});
      if (path.empty()) continue;
      if (!base::IsAbsPath(path)) path = base::JoinPath(folder, path);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return m.word;
    }
    return "";
  }

  // The subjects of the commits from `from` to HEAD, oldest first; none when git fails.
  static std::vector<std::string> commitLines(const base::Context& ctx, const std::string& folder,
                                              const std::string& from) {
    const GitOutput r =
        ActivityGitEnv(ctx, folder, {},
                       {"log", "--reverse", "--no-show-signature", "--format=%s", from + "..HEAD"});
    if (r.err) return {};
    std::string_view out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
    std::vector<std::string> lines;
    for (std::string_view l : Split(out, '\n')) {
      if (!l.empty()) lines.emplace_back(l);
    }
    return lines;
  }

  // How many files with uncommitted or untracked changes the pull request leaves out, each kind
  // counted up to kLeftOutMax.
  static int32_t uncommitted(const base::Context& ctx, const std::string& folder) {
    int64_t tracked = 0;
    const GitOutput st =
        ActivityGitEnv(ctx, folder, {}, {"status", "--porcelain=v1", "-z", "--untracked-files=no"});
    if (!st.err) {
      bool source = false;  // the entry is a rename's or copy's source path
      for (std::string_view e : Split(st.out, '\0')) {
        if (source) {
          source = false;
          continue;
        }
        if (e.size() > 3) ++tracked;
        source = !e.empty() && (e.front() == 'R' || e.front() == 'C');
      }
    }
    int64_t untracked = 0;
    const GitOutput ls =
        Workspace::gitIn(ctx, folder, {}, {"ls-files", "-z", "--others", "--exclude-standard"});
    if (!ls.err) {
      for (std::string_view e : Split(ls.out, '\0')) untracked += !e.empty();
    }
    return static_cast<int32_t>(std::min(tracked, kLeftOutMax) + std::min(untracked, kLeftOutMax));
  }

  // The refusal of a failure of the port. The context's own end passes as it is, for the caller
  // to word as a time-out or the host leaving.
  [[noreturn]] static void prRefusal(const base::Context& ctx, std::exception_ptr e) {
    if (ctx.Done() || base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) {
      std::rethrow_exception(e);
    }
    if (const auto* p = base::As<port::PullRequestError>(e)) {
      const std::string detail = Shown(p->Says());
      using enum port::PullRequestFailure;
      switch (p->Kind()) {
        case FailureNoGh:
          throw fail::SessionPullRequestNoGh(detail);
        case FailureGhSignedOut:
          throw fail::SessionPullRequestSignedOut(detail);
        case FailureUnreachable:
          throw fail::SessionPullRequestGithubUnreachable(detail);
        case FailurePushRejected:
          throw fail::SessionPullRequestPushRejected(detail);
        case FailureNoCredentials:
          throw fail::SessionPullRequestNoGitCredentials(detail);
        case FailureForbidden:
          throw fail::SessionPullRequestGithubForbidden(detail);
        case FailureNoCommits:
          throw fail::SessionPullRequestGithubNothing(detail);
        default:
          throw fail::SessionPullRequestGithubRefused(detail);
      }
    }
    throw fail::SessionPullRequestGithubFailed(Shown(base::TextOf(e)));
  }

  // A call of the port, its failure turned into a refusal.
  template <class F>
  static auto ask(const base::Context& ctx, F&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (...) {
      prRefusal(ctx, std::current_exception());
    }
  }

  // A pull request the port answered, with every text as it may be shown and stored.
  static port::PullRequest shownPR(port::PullRequest pr) {
    pr.URL = Shown(pr.URL);
    pr.Repo = Shown(pr.Repo);
    pr.Head = Shown(pr.Head);
    pr.HeadOID = Shown(pr.HeadOID);
    pr.Base = Shown(pr.Base);
    return pr;
  }

  // The opening, in the order its steps refuse; run under the call's time limit.
  static Opened openPullRequest(Workspace& s, const base::Context& ctx, const Request& req,
                                std::optional<uint64_t> expected) {
    model::Session se;
    try {
      s.st_->Read([&](store::Tx& tx) {
        se = s.core_.load(tx, req.ID);
        pullRequestOpen(s, tx, expected, se);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    port::PullRequests* const port = s.opt_.PullRequests;
    if (port == nullptr) throw fail::SessionPullRequestUnavailable();

    const std::pair<std::string, std::string> place = s.views_.workPlace(ctx, se);
    const std::string& folder = place.first;
    const std::string& hint = place.second;
    if (GitLine(ctx, folder, {"rev-parse", "--show-toplevel"}).empty()) {
      throw fail::SessionPullRequestFolderInNoRepository(folder);
    }
    if (const std::string what = underWay(ctx, folder); !what.empty()) {
      throw fail::SessionPullRequestGitUnderWay(what, folder);
    }

    // The branch: the folder's own, or the one asked for a detached HEAD, made only once every
    // check has passed.
    std::string branch = GitLine(ctx, folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    bool make = false;
    if (branch.empty()) {
      if (!req.Branch) throw fail::SessionPullRequestDetachedHead();
      if (!GitLine(ctx, folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + *req.Branch})
               .empty()) {
        throw fail::SessionPullRequestBranchThereAlready(*req.Branch);
      }
      branch = *req.Branch;
      make = true;
    } else if (req.Branch && *req.Branch != branch) {
      throw fail::SessionPullRequestFolderOnBranch(branch);
    }

    const std::string remote = pushRemote(ctx, folder, branch);
    // A remote may be named by its address, credentials and all.
    const std::string remote_shown = Shown(remote);
    std::string repo;
    if (const GitOutput r = Workspace::gitIn(
            ctx, folder, {}, {"remote", "get-url", "--push", "--end-of-options", remote});
        !r.err) {
      repo = githubRemote(r.out);
    }
    if (repo.empty()) repo = githubRemote(configLine(ctx, folder, "remote." + remote + ".url"));
    if (repo.empty()) throw fail::SessionPullRequestRemoteNotGithub(remote_shown);

    std::string upstream;
    if (configLine(ctx, folder, "branch." + branch + ".remote") == remote) {
      const std::string merge = configLine(ctx, folder, "branch." + branch + ".merge");
      if (StartsWith(merge, "refs/heads/") && merge.size() > 11) upstream = Shown(merge.substr(11));
    }

    const port::GitHubRepo gh = ask(ctx, [&] { return port->Repo(ctx, repo); });
    const std::string default_branch = Shown(gh.DefaultBranch);
    if (gh.Fork) {
      if (!gh.Parent.empty()) throw fail::SessionPullRequestFork(remote_shown, Shown(gh.Parent));
      throw fail::SessionPullRequestForkOfUnknown(remote_shown);
    }
    const std::string base =
        req.Base ? *req.Base : prBase(ctx, folder, remote, hint, se, default_branch);
    const std::string full = gh.Name.empty() ? repo : Shown(gh.Name);
    if (base.empty()) throw fail::SessionPullRequestNoDefaultBranch(full);
    const std::string head =
        !upstream.empty() && upstream != base && upstream != default_branch ? upstream : branch;
    if (req.Base && *req.Base == head) throw fail::SessionPullRequestBaseIsItsBranch(*req.Base);
    if (head == base || head == default_branch) throw fail::SessionPullRequestHeadIsBase(head);

    std::string merge_base;
    const std::string remote_base = "refs/remotes/" + remote + "/" + base;
    if (!CommitOf(ctx, folder, remote_base).empty()) {
      merge_base = GitLine(ctx, folder, {"merge-base", "HEAD", remote_base});
      if (!merge_base.empty() &&
          GitLine(ctx, folder, {"rev-list", "--count", merge_base + "..HEAD"}) == "0") {
        throw fail::SessionPullRequestNothingCommitted(base);
      }
    }
    const std::string head_commit = CommitOf(ctx, folder, "HEAD");

    std::optional<port::PullRequest> found = ask(ctx, [&] { return port->Find(ctx, full, head); });
    if (found) {
      found = shownPR(*found);
      if (!prHolds(ctx, folder, found->HeadOID, head_commit)) {
        throw fail::SessionPullRequestOpenWithOtherCommits(found->Number, head);
      }
    }

    if (make && Workspace::gitIn(ctx, folder, {}, {"switch", "--quiet", "--create", branch}).err) {
      throw fail::SessionPullRequestGitCouldNotBranch(branch, folder);
    }

    Opened o;
    if (!found || found->HeadOID != head_commit) {
      o.pushed = ask(ctx, [&] { return port->Push(ctx, folder, remote, branch, head); });
    }

    if (found) {
      o.pr = *found;
      o.pr.Existed = true;
    } else {
      const std::vector<std::string> subjects =
          merge_base.empty() ? std::vector<std::string>{} : commitLines(ctx, folder, merge_base);
      port::NewPullRequest n;
      n.Repo = full;
      n.Head = head;
      n.Base = base;
      std::string title;
      if (req.Title) {
        title = *req.Title;
      } else if (subjects.size() == 1 && !base::TrimUnicodeSpace(subjects.front()).empty()) {
        title = subjects.front();
      } else {
        title = se.Title;
      }
      n.Title = FirstRunes(base::TrimUnicodeSpace(title), kTitleMax);
      if (req.Body) {
        n.Body = *req.Body;
      } else {
        for (size_t i = 0; i < subjects.size() && i < kBodySubjects; ++i) {
          n.Body += "- " + subjects[i] + "\n";
        }
      }
      n.Draft = req.Draft.value_or(false);
      o.pr = shownPR(ask(ctx, [&] { return port->Create(ctx, n); }));
      if (o.pr.Existed) {
        std::optional<port::PullRequest> again =
            ask(ctx, [&] { return port->Find(ctx, full, head); });
        if (again) {
          again = shownPR(*again);
          if (!prHolds(ctx, folder, again->HeadOID, head_commit)) {
            throw fail::SessionPullRequestOpenWithOtherCommits(again->Number, head);
          }
          o.pr = *again;
        }
        o.pr.Existed = true;
      }
    }
    if (o.pr.Repo.empty()) o.pr.Repo = full;
    if (o.pr.Head.empty()) o.pr.Head = head;
    if (o.pr.Base.empty()) o.pr.Base = base;
    o.left_out = uncommitted(ctx, folder);
    return o;
  }
};

bool Workspace::prOpen(const std::string& session_id) {
  std::lock_guard lock(prMu_);
  return prOpening_.count(session_id) != 0;
}

api::CreateSessionPullRequestResult Workspace::CreatePullRequest(
    const api::CreateSessionPullRequestRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
  PullRequestUnit::checkPullRequest(*this, req);

  const std::string payload = receipt::PayloadOf(req);
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);
  api::CreateSessionPullRequestResult r;
  if (std::optional<api::CreateSessionPullRequestResult> stored =
          commands_.receipts().Replay<api::CreateSessionPullRequestResult>(command_id, payload)) {
    return *stored;
  }

  {
    std::lock_guard lock(prMu_);
    if (!prOpening_.insert(req.ID).second) throw fail::SessionPullRequestAlreadyBeingOpened();
  }
  OnExit opened{[&] {
    std::lock_guard lock(prMu_);
    prOpening_.erase(req.ID);
  }};

  base::Duration limit = LiveDuration(opt_, "pull_request_timeout");
  if (limit <= base::Duration::zero()) limit = DefaultDuration("pull_request_timeout");
  const base::Context ctx = ctx_.WithTimeout(limit);
  Opened o;
  try {
    o = PullRequestUnit::openPullRequest(*this, ctx, req, expected);
  } catch (...) {
    const std::optional<base::Duration> left = ctx.Remaining();
    if (left && *left <= base::Duration::zero()) throw fail::SessionPullRequestTookTooLong();
    if (ctx_.Cancelled()) throw fail::SessionPullRequestHostLeaving();
    throw;
  }

  const base::Time at = core_.now();
  model::PullRequest record;
  record.URL = o.pr.URL;
  record.Repo = o.pr.Repo;
  record.Number = o.pr.Number;
  record.Head = o.pr.Head;
  record.Base = o.pr.Base;
  record.Draft = o.pr.Draft;
  record.Existed = o.pr.Existed;
  record.LinkedAt = base::UnixMilli(at);
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    model::Session se = core_.load(tx, req.ID);
    se.PullRequest = record;
    se.Version += 1;
    se.UpdatedAt = at;
    dal::UpdateSession(tx, se);
    dal::SetPullRequest(tx, se.ID, record);
    api::CreateSessionPullRequestResult out;
    out.Session = std::make_shared<api::Session>(pack::Session(devc_, se));
    out.Receipt = hostcontract::Receipt(command_id, se.Version, at);
    if (o.pushed) out.Pushed = true;
    if (o.left_out > 0) out.LeftOut = o.left_out;
    return out;
  };
  r = commands_.receipts().Written<api::CreateSessionPullRequestResult>(command_id, payload, write,
                                                                        &replayed);
  if (replayed) return r;
  reports_.publishChanged();
  statuses_.notifyStatus(req.ID);
  return r;
}

}  // namespace quav::session::service
