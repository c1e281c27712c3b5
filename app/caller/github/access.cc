// The push check: may this device push to a repository on GitHub?
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/run.h"
#include "app/caller/github/text.h"
#include "app/internal/platform/process.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::github {
namespace {

// The scratch commit's author and committer: the host itself, at an address that is no one's.
constexpr std::string_view kIdentityEmail = "quav@localhost";

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string Joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

// A folder of this user alone with a name no one else can foresee, removed with all in it when
// the check ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quav-push-check-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw base::ErrnoError("mkdtemp " + tmpl, errno);
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// gh's view of the repository: an answer, or none with the note of why not.
std::optional<port::PushAnswer> AskGh(const base::Context& ctx, const std::string& gh,
                                      std::vector<std::string> env, std::string_view owner,
                                      std::string_view name, std::string& note) {
  env.insert(env.end(), {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
  // gh may run git for its own ends: that must not ask either.
  AppendNoPrompts(env);
  AppendBatchSsh(env);
  const std::string host(kHost);
  Ran user =
      RunIn(ctx, "", env, std::nullopt, gh, {"api", "--hostname", host, "user", "--jq", ".login"});
  std::string login = Trimmed(user.out);
  if (user.error || login.empty()) {
    note = "gh is not signed in to " + host;
    return std::nullopt;
  }
  std::string repo = "repos/" + std::string(owner) + "/" + std::string(name);
  Ran may = RunIn(ctx, "", env, std::nullopt, gh,
                  {"api", "--hostname", host, repo, "--jq", ".permissions.push"});
  std::string said = Trimmed(may.out);
  if (!may.error && said == "true") {
    return port::PushAnswer{port::Push::PushAllowed, login + " may push (gh)"};
  }
  if (!may.error && said == "false") {
    return port::PushAnswer{port::Push::PushRefused, login + " has read access only (gh)"};
  }
  if ((may.out + may.err).find("HTTP 404") != std::string::npos) {
    return port::PushAnswer{port::Push::PushRefused,
                            "no such repository that " + login + " can see (gh)"};
  }
  note = "gh did not answer for " + std::string(owner) + "/" + std::string(name);
  return std::nullopt;
}

// A dry-run push of one empty commit from a scratch repository, over https and then ssh.
port::PushAnswer AskGit(const base::Context& ctx, const Access& access, std::string_view owner,
                        std::string_view name) {
  std::string git = access.FindGit();
  if (git.empty()) return {port::Push::PushUnknown, "git is not installed"};
  std::optional<Scratch> scratch;
  try {
    scratch.emplace();
  } catch (const std::exception& e) {
    return {port::Push::PushUnknown, std::string("git: ") + e.what()};
  }
  // None of the host's own repository variables: with GIT_DIR or GIT_WORK_TREE set, the init
  // and the commit below would land in the person's repository instead of the scratch one.
  std::vector<std::string> env = WithoutRepositoryVars(access.StartEnv());
  AppendNoPrompts(env);
  AppendBatchSsh(env);
  const std::string& dir = scratch->path();

  Ran init = RunIn(ctx, dir, env, std::nullopt, git, {"init", "-q"});
  if (init.error) {
    return {port::Push::PushUnknown,
            "git init: " + WithoutCredentials(FirstLine(init.err, base::TextOf(init.error)))};
  }
  Ran commit = RunIn(ctx, dir, env, std::nullopt, git,
                     {"-c", "user.name=quav", "-c", "user.email=" + std::string(kIdentityEmail),
                      "-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "--allow-empty",
                      "-m", "quav push check"});
  if (commit.error) {
    return {port::Push::PushUnknown,
            "git commit: " + WithoutCredentials(FirstLine(commit.err, base::TextOf(commit.error)))};
  }
  const std::string host(kHost);
  const std::string path = std::string(owner) + "/" + std::string(name) + ".git";
  const std::pair<std::string, std::string> ways[] = {
      {"git over https", "https://" + host + "/" + path},
      {"git over ssh", "git@" + host + ":" + path},
  };
  std::vector<std::string> notes;
  for (const auto& [label, address] : ways) {
    Ran push = RunIn(ctx, dir, env, std::nullopt, git,
                     {"push", "--dry-run", "--no-verify", "--porcelain", address,
                      "HEAD:refs/heads/quav-push-check"});
    port::PushAnswer answer = Classify(!push.error, push.err, label);
    if (answer.Push != port::Push::PushUnknown) return answer;
    notes.push_back(answer.Says);
    if (ctx.Done()) break;
  }
  return {port::Push::PushUnknown, Joined(notes)};
}

}  // namespace

std::vector<std::string> Access::StartEnv() const { return Env ? *Env : platform::Environ(); }

std::string Access::FindGh() const {
  static const std::vector<std::string> kDefaultFallbacks = {"/opt/homebrew/bin/gh",
                                                             "/usr/local/bin/gh"};
  return FindProgram("gh", Gh, Fallbacks ? *Fallbacks : kDefaultFallbacks, SearchPath());
}

std::string Access::FindGit() const { return FindProgram("git", "", {}, SearchPath()); }

std::string Access::SearchPath() const {
  if (!Path.empty()) return Path;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

port::PushAnswer Access::Push(const base::Context& ctx, std::string_view owner,
                              std::string_view name) {
  std::vector<std::string> notes;
  if (std::string gh = FindGh(); !gh.empty()) {
    std::string note;
    if (std::optional<port::PushAnswer> answer = AskGh(ctx, gh, StartEnv(), owner, name, note)) {
      answer->Says = WithoutCredentials(answer->Says);
      return *answer;
    }
    notes.push_back(note);
  } else {
    notes.emplace_back("gh is not installed");
  }
  if (ctx.Done()) {
    notes.emplace_back("no answer in time");
    return {port::Push::PushUnknown, Joined(notes)};
  }
  port::PushAnswer answer = AskGit(ctx, *this, owner, name);
  if (answer.Push != port::Push::PushUnknown) return answer;
  notes.push_back(answer.Says);
  return {port::Push::PushUnknown, Joined(notes)};
}

}  // namespace quav::github
