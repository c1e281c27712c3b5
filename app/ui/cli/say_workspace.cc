// The renderings of a session's workspace and its surroundings: an edit of its settings, its
// changes against the base, its worktree removed and made again, a file of its folder, a search
// and a check of paths, its pull request, what the device kept of its last run, and the
// repositories cloned for sessions.
//
// A patch and a file's text are printed line for line as received, but through printableText:
// they come from the session's folder, and an escape sequence in them must not reach the
// terminal.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/utf8.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// Names the settings that the request set, but reads their values back from the session in the
// answer, so the line shows what the host now reports rather than what was typed. The IsSet checks
// on the request decide which parts appear, and their order here is the order printed.
void saySessionEdit(std::ostream& out, const rec& request, api::UpdateSessionResult& r) {
  const auto& rq = requestAs<api::UpdateSessionRequest>(request);
  // An answer without a session falls back to this empty one, so the reads below need no null
  // checks. It is static because s is a reference and needs an object that outlives the
  // expression.
  static const api::Session kNone;
  const api::Session& s = r.Session ? *r.Session : kNone;
  // An empty model or effort stands for no choice of its own, so it is put into words; printed as
  // is, the line would end in a bare "model ".
  auto orDefault = [](const std::string& v) {
    return v.empty() ? std::string("the harness's default") : printable(v);
  };
  std::vector<std::string> parts;
  if (rq.IsSetTitle()) parts.push_back("title " + printable(s.Title));
  if (rq.IsSetModel()) parts.push_back("model " + orDefault(s.GetModel()));
  if (rq.IsSetEffort()) parts.push_back("effort " + orDefault(s.GetEffort()));
  if (rq.IsSetAgentName()) parts.push_back("agent " + printable(s.GetAgentName()));
  // With none of the four settings in the request there is no sentence to build, so the general
  // rendering takes over.
  if (parts.empty()) {
    printHuman(out, r);
    return;
  }
  // Stays empty when the answer does not say when the edit applies, or gives a value not listed
  // here; the sentence then simply goes without that clause.
  std::string applies;
  if (r.IsSetApplies()) {
    switch (r.GetApplies()) {
      case api::SettingsApplied::NOW:
        applies = "; the agent uses it now";
        break;
      case api::SettingsApplied::AFTER_TURN:
        applies = "; the agent takes it when its running turn ends";
        break;
      case api::SettingsApplied::NEXT_START:
        applies = "; it applies from the session's next start";
        break;
      default:
        break;
    }
  }
  bool replayed = r.Receipt && r.Receipt->Outcome == api::WriteOutcome::REPLAYED;
  out << fmt::format("{}: {}{} (version {}{}).\n", printable(sessionName(s.ID, s.Title, s.Harness)),
                     fmt::join(parts, ", "), applies, s.Version,
                     replayed ? "; an earlier edit with this command id, replayed" : "");
}

// The views returned point at string literals, so they stay valid after the call. A reason not
// listed, the empty one included, gets the last sentence, so a new reason reads as a git failure
// until it has a line here.
std::string_view changesWhy(const std::string& reason) {
  if (reason == "not_repository") return "its folder is in no git repository";
  if (reason == "no_head") return "its repository has no commit yet";
  if (reason == "no_turn") return "no turn has begun there yet";
  if (reason == "no_commit") return "that commit is not one of its branch's";
  if (reason == "worktree_removed") return "its worktree was removed";
  if (reason == "timeout") return "git took longer than session.activity_timeout";
  return "git could not be read there";
}

// Builds one header from two phrases, what the changes are measured against (where) and which
// branch and folder they are on (on), then lists the files and last the patch. An answer without
// changes prints nothing.
void sayChanges(std::ostream& out, const rec&, api::GetSessionChangesResult& r) {
  if (!r.Changes) return;
  const api::SessionChanges& c = *r.Changes;
  if (c.State != api::SessionActivityState::AVAILABLE) {
    out << fmt::format("No changes can be read: {}\n", changesWhy(c.GetReason()));
    return;
  }
  std::string where = "against HEAD";
  if (c.IsSetBase()) {
    where = fmt::format("since it left {} ({}), {}", printable(c.GetBase()),
                        headOf(c.GetBaseCommit(), 12), counted(c.Ahead, "commit", "commits"));
  }
  // A named view replaces the wording chosen above, even when a base is set. An empty or unknown
  // view keeps it: with base main and 3 commits ahead, the phrase starts "since it left main" and
  // ends "3 commits".
  const std::string& view = c.GetView();
  if (view == "turn") {
    where = "since its last turn began";
  } else if (view == "commit") {
    where = fmt::format("in commit {}", headOf(c.GetCommit(), 12));
  } else if (view == "staged") {
    where = "staged";
  } else if (view == "unstaged") {
    where = "not staged";
  }
  std::string on = c.IsSetBranch() ? printable(c.GetBranch()) : std::string("a detached HEAD");
  if (c.IsSetFolder()) on += " in " + printable(c.GetFolder());
  const auto& files = c.GetFiles();
  if (!files.empty()) {
    // The totals need a pass of their own because the header that shows them is printed before the
    // lines of the files.
    int64_t added = 0, removed = 0;
    for (const auto& f : files) {
      if (f == nullptr) continue;
      added += f->Added;
      removed += f->Removed;
    }
    out << fmt::format("{} changed on {} {}: +{} -{}\n",
                       counted(static_cast<int64_t>(files.size()), "file", "files"), on, where,
                       added, removed);
    for (const auto& f : files) {
      if (f == nullptr) continue;
      // For a binary file the line counts are replaced by a mark. The status is padded to 8
      // columns in both forms, so paths line up for statuses up to that length.
      if (f->Binary) {
        out << fmt::format("  {:<8} {} (binary)\n", printable(f->Status), printable(f->Path));
      } else {
        out << fmt::format("  {:<8} {} +{} -{}\n", printable(f->Status), printable(f->Path),
                           f->Added, f->Removed);
      }
    }
  } else {
    out << fmt::format("Nothing changed on {} {}\n", on, where);
  }
  // Stands outside the file list's branches, so a patch is printed whenever the answer holds one.
  // The blank line sets it off from the summary, and the cut note is looked at only together with
  // a patch.
  if (c.IsSetPatch()) {
    out << '\n' << printableText(c.GetPatch());
    if (c.GetPatchCut()) out << "[cut at session.changes_patch_bytes]\n";
  }
}

// Serves both removing and making again: the direction is read from the session's worktree, not
// from the command. A removal time means it is gone, its absence means it is there again. Without
// a session or a worktree nothing is printed.
void sayWorktreeMove(std::ostream& out, const rec&, const api::Session* s) {
  if (s == nullptr || !s->Worktree) return;
  const std::string title = printable(s->Title);
  if (s->Worktree->IsSetRemovedAt()) {
    // A snapshot in the answer is what tells kept work from a worktree with nothing of its own.
    // The ref printed ends in the session's ID, so the work can be found again from this line.
    if (s->Worktree->IsSetSnapshot()) {
      out << fmt::format(
          "Removed the worktree of {}; what it held is kept as {} "
          "(refs/quav/snapshots/{})\n",
          title, headOf(s->Worktree->GetSnapshot(), 12), s->ID);
    } else {
      out << fmt::format("Removed the worktree of {}; it held nothing its base did not\n", title);
    }
    return;
  }
  out << fmt::format("Made the worktree of {} again in {}\n", title, s->GetWorkdir());
}

// Prints a header, then the text if the answer has one, then the cut note. A file sent without
// text still gets its header with path, media type and size.
void sayFile(std::ostream& out, const rec&, api::ReadSessionFileResult& r) {
  if (!r.File) return;
  const api::SessionFile& f = *r.File;
  out << fmt::format("{} ({}, {})\n", printable(f.Path), printable(f.MediaType),
                     counted(f.Size, "byte", "bytes"));
  if (f.IsSetText()) {
    std::string text = printableText(f.GetText());
    out << '\n' << text;
    // A text that does not end its last line gets a line end here, or the cut note or the shell's
    // prompt would follow on the same line. An empty text gets none.
    if (!text.empty() && text.back() != '\n') out << '\n';
  }
  if (f.GetCut()) out << "[cut at session.preview_bytes]\n";
}

// Most of the wording comes from the answer; the request is needed just for the last line, to know
// whether the user gave fields that an already open pull request did not take.
void sayPullRequest(std::ostream& out, const rec& request, api::CreateSessionPullRequestResult& r) {
  if (!r.Session || !r.Session->PullRequest) return;
  const api::SessionPullRequest& pr = *r.Session->PullRequest;
  bool existed = pr.GetExisted();
  out << fmt::format("{} #{} of {} ({} → {}): {}\n",
                     existed ? "Linked the open pull request" : "Opened pull request", pr.Number,
                     printable(pr.Repo), printable(pr.Head), printable(pr.Base), printable(pr.URL));
  if (r.GetPushed()) out << fmt::format("pushed {} first\n", printable(pr.Head));
  // One and many are written out because the verb changes too, "is" against "are". Zero prints
  // nothing.
  int32_t left = r.GetLeftOut();
  if (left == 1) {
    out << "1 changed file is not committed and is not in it\n";
  } else if (left > 1) {
    out << fmt::format("{} changed files are not committed and are not in it\n", left);
  }
  const auto& rq = requestAs<api::CreateSessionPullRequestRequest>(request);
  // Shown when two things meet: the pull request was already open, and the request set at least
  // one of title, body or base. Otherwise nothing the user asked for was passed over.
  if (existed && (rq.IsSetTitle() || rq.IsSetBody() || rq.IsSetBase())) {
    out << "Its title, description and target were left as they are\n";
  }
}

// Pads the text with blanks on the right to n characters.
std::string padded(std::string text, size_t n) {
  // Counts characters, not bytes: "é" takes two bytes but one column, so padding it to 3 adds two
  // blanks. The comparison must come before the subtraction, since an unsigned count above n would
  // wrap round to a huge number. Longer text is returned uncut.
  size_t count = base::RuneCount(text);
  if (count < n) text.append(n - count, ' ');
  return text;
}

void saySessionDiagnostics(std::ostream& out, const rec&, api::ReadSessionDiagnosticsResult& r) {
  std::string run = "Run " + r.RuntimeID;
  if (!r.GetHarnessVersion().empty())
    run += ", harness version " + printable(r.GetHarnessVersion());
  out << run << " (kept on this device only)\n";
  // A reason for keeping nothing ends the report here, so that "No troubles noted" is not printed
  // about a run of which nothing is known.
  if (!r.GetNotKept().empty()) {
    out << "Nothing of it was kept: " << printable(r.GetNotKept()) << ".\n";
    return;
  }
  if (r.GetEvents().empty()) out << "No troubles noted.\n";
  for (const auto& e : r.GetEvents()) {
    if (e == nullptr) continue;
    // The widths align the time and kind columns; a kind longer than 15 characters pushes its own
    // text to the right.
    out << padded(localTime(e->At), 16) << "  " << padded(printable(e->Kind), 15) << "  "
        << printable(e->Text) << '\n';
  }
  // Output made of blanks and line ends alone counts as none, so the heading is not printed above
  // empty lines.
  if (!base::TrimUnicodeSpace(r.Stderr).empty()) {
    out << "Its error output, credentials removed:\n";
    // A view into r.Stderr that shrinks as lines are printed; the text itself is not changed. Line
    // ends at the tail are dropped first, or the loop would print empty indented lines for them.
    std::string_view rest = r.Stderr;
    while (rest.ends_with('\n')) rest.remove_suffix(1);
    // Splits before printing, so that every line gets its indent. "a\n\nb\n" is first trimmed to
    // "a\n\nb" and gives three lines, the middle one empty. On the last line find returns npos,
    // substr then takes all that is left, and the loop ends after printing it.
    for (;;) {
      size_t end = rest.find('\n');
      out << "  " << printable(rest.substr(0, end)) << '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    out << "No error output.\n";
  }
  if (r.Truncated) out << "Older troubles or output are no longer kept.\n";
}

std::string cloneState(const api::SessionClone& c) {
  switch (c.State) {
    case api::SessionCloneState::READY:
      // A clone can be ready and still carry a reason, which here tells of the last fetch and not
      // of the clone's state. Just its first line is used, held to 60, as it has to fit a table
      // cell.
      return c.IsSetReason() ? "ready: the last fetch failed: " + firstLine(c.GetReason(), 60)
                             : std::string("ready");
    case api::SessionCloneState::CLONING:
    // The braces give words a scope of its own; without them the later case labels would jump past
    // its initialization, which does not compile. Percent and phase are each optional: with 40 and
    // "resolving" the state word is followed by " 40% resolving deltas", while any other phase is
    // followed by "objects".
    case api::SessionCloneState::FETCHING: {
      std::string words = lower(api::String(c.State));
      if (c.IsSetPercent()) words += fmt::format(" {}%", c.GetPercent());
      if (c.IsSetPhase()) {
        words +=
            " " + printable(c.GetPhase()) + (c.GetPhase() == "resolving" ? " deltas" : " objects");
      }
      return words;
    }
    case api::SessionCloneState::FAILED:
      return "failed: " + firstLine(c.GetReason(), 80);
    default:
      return "ready";
  }
}

void saySessionClones(std::ostream& out, const rec&, api::ListSessionClonesResult& r) {
  if (r.GetItems().empty()) {
    out << "No repository is cloned on this device (session.clone_root says where clones are "
           "kept); a session made from a Project's repository clones it\n";
    return;
  }
  std::vector<std::vector<std::string>> table{{"REPO", "STATE", "FETCHED", "FOLDER"}};
  for (const auto& c : r.GetItems()) {
    if (c == nullptr) continue;
    // Each row needs four cells to match the header, so a clone with no fetch time gets an empty
    // cell rather than a shorter row.
    table.push_back(
        cells({c->Repo, cloneState(*c),
               c->IsSetFetchedAt() ? localTime(c->GetFetchedAt()) : std::string(), c->Folder}));
  }
  writeTable(out, table);
}

}  // namespace

// Ties each command's words to its rendering. sayFor is given the result type, which has to be the
// one its function takes; the table of readers is left as it is.
void addWorkspaceRenderers(sayerTable& say, readerTable&) {
  say.emplace("session edit", sayFor<api::UpdateSessionResult>(saySessionEdit));
  say.emplace("session changes", sayFor<api::GetSessionChangesResult>(sayChanges));
  // Removing and restoring have different result types, so a small lambda in each takes out the
  // session and hands it to the shared function, which copes with a null pointer.
  say.emplace("session remove-worktree",
              sayFor<api::RemoveSessionWorktreeResult>(
                  [](std::ostream& out, const rec& rq, api::RemoveSessionWorktreeResult& r) {
                    sayWorktreeMove(out, rq, r.Session.get());
                  }));
  say.emplace("session restore-worktree",
              sayFor<api::RestoreSessionWorktreeResult>(
                  [](std::ostream& out, const rec& rq, api::RestoreSessionWorktreeResult& r) {
                    sayWorktreeMove(out, rq, r.Session.get());
                  }));
  say.emplace("session file", sayFor<api::ReadSessionFileResult>(sayFile));
  // Prints the folder's path first, then one line per entry with a tab between name and size. The
  // closing note tells the user that a file absent from the list may still exist.
  say.emplace("session find-files",
              sayFor<api::BrowseSessionDeviceDirResult>(
                  [](std::ostream& out, const rec&, api::BrowseSessionDeviceDirResult& r) {
                    if (!r.Dir) return;
                    out << printable(r.Dir->Path) << '\n';
                    for (const auto& e : r.Dir->GetEntries()) {
                      if (e != nullptr) {
                        out << fmt::format("{}\t{} bytes\n", printable(e->Name), e->Size);
                      }
                    }
                    if (r.Dir->Truncated) out << "[results incomplete or limited]\n";
                  }));
  say.emplace("session stat-files",
              sayFor<api::StatSessionFilesResult>([](std::ostream& out, const rec&,
                                                     api::StatSessionFilesResult& r) {
                for (const auto& f : r.GetFiles()) {
                  if (f == nullptr) continue;
                  // A path that was found is shown beside the path the host gives for it; one that
                  // was not keeps its line with a remark, so each question can be matched to its
                  // answer.
                  if (f->Found) {
                    out << fmt::format("{}\t{}\n", printable(f->Asked), printable(f->GetPath()));
                  } else {
                    out << fmt::format("{}\tnot a file of its folder\n", printable(f->Asked));
                  }
                }
              }));
  say.emplace("session pull-request", sayFor<api::CreateSessionPullRequestResult>(sayPullRequest));
  say.emplace("session diagnostics",
              sayFor<api::ReadSessionDiagnosticsResult>(saySessionDiagnostics));
  say.emplace("session clones", sayFor<api::ListSessionClonesResult>(saySessionClones));
}

}  // namespace quav::cli
