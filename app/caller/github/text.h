// What the package reads of git's and gh's output, and the short texts it makes of it: progress
// lines, the telling line of a failure, the classification of clone, fetch and push failures,
// the porcelain lines of a push, and gh's JSON answers. Pure functions of their input, apart
// from the progress writer, which also reads a clock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller/github/run.h"
#include "app/port/github.h"
#include "base/clock.h"

namespace quav::github {

// The text without the user information of any address in it: every "://user:secret@" becomes
// "://". Up to the last "@" before the address's first "/" or white space, so a secret that
// holds "@" itself goes too.
std::string WithoutCredentials(std::string_view text);

// The first line of text that is not empty once trimmed and does not begin with "To " (where git
// names the address it pushes to), trimmed; fallback when there is none.
std::string FirstLine(std::string_view text, std::string_view fallback);

// The text shortened to n code points: its first n - 1 and "…" when it is longer.
std::string Cut(std::string_view text, size_t n);

// A progress line of git ("Receiving objects:  45% (9/20)", "remote: Counting objects: 100%"):
// its phase in lower case and its percent, at most 100; none for any other line. The line is
// trimmed first.
std::optional<port::GitProgress> ReadProgress(std::string_view line);

// The telling line of git's output: the first line (split at line feeds and carriage returns,
// trimmed) that is no progress line and does not begin "Cloning into", preferring one that
// begins "fatal:" or "error:"; "no answer" when none is left.
std::string GitSaid(std::string_view output);

// Reads a failed clone or fetch: the reason in words (how the way is named in it) and whether
// the repository was not found or the way failed.
std::pair<std::string, port::Clone> ClassifyClone(std::string_view output, std::string_view words);

// Reads a dry-run push from the push check: its success, its standard error and the way's label.
port::PushAnswer Classify(bool ok, std::string_view stderr_text, std::string_view label);

// Whether the text tells of a network that failed.
bool Unreachable(std::string_view text);

// The flag of the porcelain line that names the destination ref ("refs/heads/x"): "*", "+",
// "-", "!", "=" or " "; none when no line names it.
std::optional<char> PushFlag(std::string_view porcelain, std::string_view destination);

// Why a push was refused: the summary of the first "!" porcelain line, else the first line of
// standard error that begins "remote:", "error:" or "!", else its first line ("no reason given"
// when it has none); credentials cut out.
std::string RejectedWhy(std::string_view porcelain, std::string_view stderr_text);

// gh's view of a repository (repo view --json nameWithOwner,isFork,parent,defaultBranchRef);
// none when it is not readable JSON or names no repository.
std::optional<port::GitHubRepo> ReadRepoView(std::string_view json);

// The open pull request of head among gh's list answer (pr list --json ...): the first entry
// that is not from another repository, whose head branch is exactly head and whose address is a
// pull request's on GitHub; Existed set, Repo as asked. The outer none: not readable JSON.
std::optional<std::optional<port::PullRequest>> ReadPullRequestList(std::string_view json,
                                                                    std::string_view repo,
                                                                    std::string_view head);

// The pull request an address names, for that request: none unless the address is a whole
// pull-request address of GitHub with a number above 0.
std::optional<port::PullRequest> Pulled(std::string_view address, const port::NewPullRequest& pr);

// The address in gh's complaint that a pull request of that head is open already; empty when
// the text holds no such complaint.
std::string AlreadyOpen(std::string_view stderr_text);

// The last line of text that is not empty once trimmed, trimmed.
std::string LastLine(std::string_view text);

// The refused login of git's permission complaint ("Permission to o/r.git denied to bob."), or
// none.
std::optional<std::string> DeniedLogin(std::string_view text);

// The web base of GitHub for clones and fetches: the configured address trimmed, without its
// trailing "/"; GitHub's own when that leaves nothing.
std::string WebBase(std::string_view configured);

// gh as git's credential helper: "!'<gh>' auth git-credential", the path with "/" for every
// backslash and every "'" written as the shell's '\''.
std::string GhHelper(std::string_view gh);
// The git arguments that make gh the only credential helper for base: "-c", "credential.<base>
// .helper=" (clearing the helpers configured), "-c", "credential.<base>.helper=<GhHelper>".
std::vector<std::string> GhFlags(std::string_view gh, std::string_view base);

// git's standard error during a clone or fetch: its progress lines go to the callback as they
// come, at most one each 250 ms within a phase (a new phase and 100 percent at once, never the
// same pair twice in a row), and the last 8192 bytes are kept for the reason of a failure. The
// callback is called with the writer's lock held, and must not call back into the writer.
class ProgressWriter final : public Sink {
 public:
  static constexpr size_t kLineMax = 4096;
  static constexpr size_t kTailMax = 8192;

  ProgressWriter(port::ProgressFn progress, base::TimeSource& clock)
      : progress_(std::move(progress)), clock_(clock) {}

  void Write(std::string_view bytes) override;
  // The kept tail.
  std::string Said() const;

 private:
  void ReadLine();  // with mu_ held

  mutable std::mutex mu_;  // guards line_, tail_, last_ and told_, and the callback's calls
  port::ProgressFn progress_;
  base::TimeSource& clock_;
  std::string line_;
  std::string tail_;
  std::optional<port::GitProgress> last_;
  base::Instant told_{};
};

}  // namespace quav::github
