// The rendering of session view: the session in a few detail lines, then the sentences the bare
// fields do not say (what its harness uses and what waits, its goal, its tokens, its folder,
// worktree and pull request).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "server/api/model/session.h"

namespace quav::cli {
namespace {

// A detail line: its label padded so that the value starts in the seventeenth column.
void detail(std::ostream& out, std::string_view label, std::string_view value) {
  // The colon joins the label before padding: "agent:" is six characters, filled to 14, after two
  // leading blanks. Padding does not cut, so a label of 14 characters or more would push its value
  // to the right.
  out << fmt::format("  {:<14}{}\n", fmt::format("{}:", label), value);
}

// The session in a few lines: its name and id, its agent and harness, its folder, its run, its
// status and what it belongs to, when it changed.
void sessionLines(std::ostream& out, const api::SessionSummary& summary) {
  // Session is dereferenced unchecked; saySessionView calls this only after it has found Session
  // to be set.
  const api::Session& s = *summary.Session;
  out << fmt::format("{} ({})\n", printable(sessionName(s.ID, s.Title, s.Harness)), s.ID);
  // With an agent name the value reads "NAME, on HARNESS"; without one it is "on HARNESS" alone.
  detail(out, "agent",
         s.GetAgentName().empty()
             ? "on " + s.Harness
             : fmt::format("{}, on {}", printable(s.GetAgentName()), s.Harness));
  if (!s.GetWorkdir().empty()) detail(out, "folder", s.GetWorkdir());
  // Runtime may be null and goes over unchecked, so runWords is where a session without a runtime
  // gets its words.
  detail(out, "run", runWords(summary.Runtime.get()));
  std::string status(sessionStatusWords(static_cast<int64_t>(summary.Status)));
  // Unread is no status of its own but a suffix, so it can follow whichever status the words
  // before it give.
  if (summary.Unread) status += ", unread";
  detail(out, "status", status);
  if (!s.ProjectID.empty()) detail(out, "project", s.ProjectID);
  if (!s.GetSubjectID().empty()) detail(out, "subject", s.GetSubjectID());
  // Judged by the state and not by ArchivedAt. The command in the brackets carries this session's
  // id, ready to run.
  if (s.State == api::SessionState::ARCHIVED) {
    detail(out, "archived",
           fmt::format("{} (quav session unarchive {} brings it back)",
                       localTime(s.GetArchivedAt()), s.ID));
  }
  detail(out, "changed",
         fmt::format("{}, made {}", localTime(s.UpdatedAt), localTime(s.CreatedAt)));
}

// Prints the detail lines first, then gathers the optional sentences in `extra` and prints them
// below a blank line. A result without a Session goes to printHuman instead.
void saySessionView(std::ostream& out, const rec&, api::GetSessionResult& r) {
  std::vector<std::string> extra;
  const api::SessionSummary* summary = r.Summary.get();
  const api::Session* s = summary != nullptr ? summary->Session.get() : nullptr;
  // Past this return both `summary` and `s` are set, which sessionLines and the sentences below
  // rely on.
  if (s == nullptr) {
    printHuman(out, r);
    return;
  }
  sessionLines(out, *summary);
  if (summary != nullptr && summary->Runtime && summary->Runtime->Harness) {
    api::RuntimeState state = summary->Runtime->State;
    // A runtime that is starting counts as live too. In any other state harnessWords speaks of the
    // last run and leaves out what waits.
    bool live = state == api::RuntimeState::STARTING || state == api::RuntimeState::READY;
    for (std::string& line : harnessWords(*summary->Runtime->Harness, live)) {
      // The loop keeps the returned vector alive until it ends, so its strings can be moved out
      // instead of copied.
      extra.push_back(std::move(line));
    }
  }
  if (s != nullptr && s->Goal) extra.push_back(goalWords(s->Goal.get()));
  // Usage of zero turns gives no sentence, so a session that has not run a turn does not list
  // zeros.
  if (r.Activity && r.Activity->Usage && r.Activity->Usage->Turns > 0) {
    extra.push_back(usageWords(*r.Activity->Usage));
  }
  if (s != nullptr && s->GetFolderChosen()) {
    extra.push_back(fmt::format(
        "Its folder {} was chosen outside its Agent's, so it runs without the folder's own "
        "configuration",
        s->GetWorkdir()));
  }
  if (s != nullptr && s->Worktree) {
    // A removed worktree is named by its repository with the command that restores it; one still
    // in place is described by worktreeWords.
    if (s->Worktree->IsSetRemovedAt()) {
      extra.push_back(fmt::format(
          "Its worktree of {} was removed (quav session restore-worktree {} makes it again)",
          printable(s->Worktree->Repository), s->ID));
    } else {
      extra.push_back(worktreeWords(*s));
    }
  }
  // The whole URL must match the pattern, as it is printed without printable, unlike the branch
  // names beside it. A URL that does not match drops the sentence altogether.
  if (s != nullptr && s->PullRequest && RE2::FullMatch(s->PullRequest->URL, pullRequestPattern())) {
    extra.push_back(fmt::format("Its pull request: {} ({} → {})", s->PullRequest->URL,
                                printable(s->PullRequest->Head), printable(s->PullRequest->Base)));
  }
  // Leaves before the separating blank line, so a session with nothing to add ends at its details.
  if (extra.empty()) return;
  out << '\n';
  for (const std::string& line : extra) out << line << '\n';
}

// The parts of a change, joined by " and ": "model X and effort Y".
std::string items(const std::string& model, const std::string& effort) {
  // With both texts empty the result is empty as well; harnessWords tests for that to pick a
  // fallback or to leave its sentence out.
  std::vector<std::string> parts;
  if (!model.empty()) parts.push_back("model " + model);
  if (!effort.empty()) parts.push_back("effort " + effort);
  return fmt::format("{}", fmt::join(parts, " and "));
}

}  // namespace

// Returns zero to four sentences in a fixed order: what the harness uses, who answered last, which
// change waits, what the next start takes. The last two need a live run.
std::vector<std::string> harnessWords(const api::HarnessReport& report, bool live) {
  std::vector<std::string> lines;
  std::vector<std::string> parts;
  if (!report.GetModel().empty()) parts.push_back("model " + printable(report.GetModel()));
  if (!report.GetEffort().empty()) parts.push_back("effort " + printable(report.GetEffort()));
  if (const std::string& mode = report.GetPermissionMode(); !mode.empty()) {
    std::string part = "permission mode " + printable(mode);
    // A mode that permissionWords has no words for is shown by its bare name, without brackets.
    if (std::string_view words = permissionWords(mode); !words.empty()) {
      part += fmt::format(" ({})", words);
    }
    parts.push_back(std::move(part));
  }
  if (!parts.empty()) {
    // The same parts serve both tenses: model m and effort high read "Its harness reports it uses
    // model m, effort high." while live, and "Its last run's harness used model m, effort high."
    // afterwards.
    lines.push_back(
        fmt::format("{}{}.", live ? "Its harness reports it uses " : "Its last run's harness used ",
                    fmt::join(parts, ", ")));
  }
  // Said only where it adds something: an answering model equal to the reported one is left out,
  // while one that differs, or stands beside an empty model, is named.
  if (!report.GetAnsweredBy().empty() && report.GetAnsweredBy() != report.GetModel()) {
    lines.push_back("The last reply was answered by " + printable(report.GetAnsweredBy()) + ".");
  }
  if (live && report.GetPending()) {
    std::string pending =
        items(printable(report.GetPendingModel()), printable(report.GetPendingEffort()));
    // The pending flag can be set with neither value given; the sentence then says "A change of
    // model or effort waits".
    if (pending.empty()) pending = "model or effort";
    lines.push_back("A change of " + pending + " waits for the running turn to end.");
  }
  if (live) {
    std::string next = items(printable(report.GetNextModel()), printable(report.GetNextEffort()));
    if (!next.empty()) lines.push_back("Its next start takes " + next + ".");
  }
  return lines;
}

// Adds the four counts up for the total: input 1200, cache read 5000, cache write 300 and output
// 700 make 7200 tokens. "turn" is singular for exactly one.
std::string usageWords(const api::SessionUsage& u) {
  std::string text = fmt::format(
      "Its {} {} used {} tokens: {} new input, {} read from the cache, {} written to it, {} output",
      u.Turns, u.Turns == 1 ? "turn" : "turns",
      thousands(u.Input + u.CacheRead + u.CacheWrite + u.Output), thousands(u.Input),
      thousands(u.CacheRead), thousands(u.CacheWrite), thousands(u.Output));
  // Reasoning is told as a share of the output, so it stays out of the sum above; adding it there
  // would count it twice.
  if (u.Reasoning >= 1) text += fmt::format(" ({} of it reasoning)", thousands(u.Reasoning));
  // Turns whose usage is missing or incomplete, as a caveat to the total: Unknown 1 and Partial 2
  // append "; 1 reported nothing, 2 only in part".
  std::vector<std::string> extras;
  if (u.Unknown > 0) extras.push_back(fmt::format("{} reported nothing", u.Unknown));
  if (u.Partial > 0) extras.push_back(fmt::format("{} only in part", u.Partial));
  if (!extras.empty()) text += fmt::format("; {}", fmt::join(extras, ", "));
  return text;
}

// Needs s.Worktree to be set, which saySessionView checks. Picks one of three sentences: from a
// clone whose fetch failed, from a clone that was fetched, or from a repository without a clone.
std::string worktreeWords(const api::Session& s) {
  const api::SessionWorktree& w = *s.Worktree;
  const std::string& workdir = s.GetWorkdir();
  if (!w.GetClone().empty()) {
    std::string fetched = w.IsSetFetchedAt() ? utcMinute(w.GetFetchedAt()) : std::string();
    // After a failed fetch the time moves next to the base, since it then tells how old that base
    // may be.
    if (w.GetFetchFailed()) {
      return fmt::format(
          "It works in {}, a worktree of this device's clone of {} on a detached HEAD from {} as "
          "of {}: the fetch when it was made failed (quav session changes {})",
          workdir, printable(w.GetClone()), printable(w.Base), fetched, s.ID);
    }
    return fmt::format(
        "It works in {}, a worktree of this device's clone of {} (fetched {}) on a detached HEAD "
        "from {} (quav session changes {})",
        workdir, printable(w.GetClone()), fetched, printable(w.Base), s.ID);
  }
  return fmt::format(
      "It works in {}, a worktree of {} on a detached HEAD from {} (quav session "
      "changes {})",
      workdir, printable(w.Repository), printable(w.Base), s.ID);
}

// Needs nothing from the host beyond the result itself, so it goes into `say` and the reader table
// stays untouched.
void addViewRenderers(sayerTable& say, readerTable&) {
  say.emplace("session view", sayFor<api::GetSessionResult>(saySessionView));
}

}  // namespace quav::cli
