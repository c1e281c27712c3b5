// The renderings of the host's self-update: whether a newer release is available, put together
// or installed, what the coming releases bring, their notes, and the restart onto one. They are
// English whatever the locale: only the English texts of the notes are printed.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/cli/flows.h"
#include "app/ui/cli/render.h"
#include "server/api/model/host.h"

namespace quav::cli {
namespace {

// The note types printed, in order, with their headings; notes of any other type (such as
// "internal") are never shown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSections{{
    {"action", "Needs you to act"},
    {"feature", "New"},
    {"improvement", "Improved"},
    {"fix", "Fixed"},
}};

// The installed version when it differs from the one this host runs; empty for none.
std::string otherInstalled(const api::UpdateStatus& u) {
  if (u.IsSetInstalled() && !u.GetInstalled().empty() && u.GetInstalled() != u.Current) {
    return u.GetInstalled();
  }
  return "";
}

// The installed line with the host's status, or without one when the host does not answer it.
std::string installedLineOf(const reader& rd, const std::string& installed,
                            const std::string& running) {
  api::GetHostStatusResult status;
  if (!rd.get("/host/v1/status", {}, &status)) status.Status = nullptr;
  return installedLine(installed, running, status.Status.get());
}

// The way a host that runs in a terminal of its own restarts, after a reason that names the
// restart it cannot make itself; empty otherwise.
std::string restartLineOf(const reader& rd, const std::string& why) {
  if (why.find("quav host restart") == std::string::npos) return "";
  api::GetHostStatusResult status;
  if (!rd.get("/host/v1/status", {}, &status) || !runsByHand(status.Status.get())) return "";
  return std::string(restartByHand()) + "\n";
}

// One release: its title line, the summary's items, and (in full, or without a summary) its
// notes by heading and the changes without one. Every release carries a line; an empty one
// adds nothing to the title.
void sayReleaseFull(std::ostream& out, const api::ReleaseNotes& r, bool full) {
  out << fmt::format("\nquav {}{}{}\n", r.Version,
                     r.IsSetDate() ? " (" + r.GetDate() + ")" : std::string(),
                     r.Line && !r.Line->En.empty() ? ": " + r.Line->En : std::string());
  std::string indent = "  ";
  if (r.Summary) {
    for (const auto& [type, heading] : kSections) {
      for (const auto& item : r.Summary->GetItems()) {
        if (item != nullptr && item->Type == type) out << "  - " << item->En << '\n';
      }
    }
    if (!full) return;
    out << "  The full record:\n";
    indent = "    ";
  }
  for (const auto& [type, heading] : kSections) {
    bool first = true;
    for (const auto& note : r.GetNotes()) {
      if (note == nullptr || note->Type != type) continue;
      if (first) out << indent << heading << ":\n";
      first = false;
      out << indent << "- " << note->En << '\n';
    }
  }
  if (!r.GetUnwritten().empty()) {
    out << indent << "No note written:\n";
    for (const auto& u : r.GetUnwritten()) {
      if (u != nullptr) out << fmt::format("{}- #{} {}\n", indent, u->Pr, u->Title);
    }
  }
}

void sayWhatItBrings(std::ostream& out, const api::UpdateStatus& u, bool notes,
                     std::string_view hint) {
  if (u.GetNotes().empty() || !u.Brings) return;
  if (notes) {
    for (const auto& r : u.GetNotes()) {
      if (r != nullptr) sayReleaseFull(out, *r, false);
    }
    return;
  }
  out << fmt::format("What it brings: {} ({} lists them)\n", u.Brings->En, hint);
}

void sayCheck(const reader& rd, std::ostream& out, bool notes, const api::UpdateStatus& u) {
  constexpr std::string_view hint = "quav update check --notes";
  const std::string other = otherInstalled(u);
  if (u.IsSetStaged() && !u.GetStaged().empty()) {
    out << fmt::format(
        "quav {} is put together and checked (this is {}): quav switches to it when every quav "
        "UI is closed, and the next start runs it; quav update apply switches now\n",
        u.GetStaged(), u.Current);
    sayWhatItBrings(out, u, notes, hint);
    return;
  }
  if (u.Available) {
    if (!other.empty()) {
      out << fmt::format(
          "quav {} is available ({} is installed, this host runs {}): run quav update apply\n",
          u.GetLatest(), other, u.Current);
    } else {
      out << fmt::format("quav {} is available (this is {}): run quav update apply\n",
                         u.GetLatest(), u.Current);
    }
    sayWhatItBrings(out, u, notes, hint);
    if (u.IsSetWhy()) out << u.GetWhy() << '\n';
    return;
  }
  if (u.IsSetWhy()) {
    out << fmt::format("quav {} cannot check for an update: {}\n", u.Current, u.GetWhy());
    out << restartLineOf(rd, u.GetWhy());
    if (!other.empty()) out << installedLineOf(rd, other, u.Current) << '\n';
    return;
  }
  if (!other.empty()) {
    out << installedLineOf(rd, other, u.Current) << '\n';
    return;
  }
  out << fmt::format("quav {} is up to date\n", u.Current);
}

void sayApply(const reader& rd, std::ostream& out, const api::ApplyUpdateResult& r) {
  const std::string current = r.Update ? r.Update->Current : std::string();
  if (r.Installed.empty()) {
    if (r.Update && !otherInstalled(*r.Update).empty()) {
      out << installedLineOf(rd, otherInstalled(*r.Update), current) << '\n';
    } else {
      out << fmt::format("quav {} is up to date: nothing to install\n", current);
    }
    return;
  }
  out << fmt::format(
      "Installed quav {} at {}; {}\n", r.Installed, r.Path,
      r.Leave ? "this host restarts onto it once no session is working, starting or waiting on "
                "you; open UIs reconnect"
              : "it runs from the host's next start");
  if (r.Update) {
    sayWhatItBrings(out, *r.Update, false, "quav update notes");
    if (r.Update->IsSetWhy()) out << r.Update->GetWhy() << '\n';
  }
}

void sayNotes(const reader& rd, std::ostream& out, const rec& request,
              const api::ListReleaseNotesResult& r) {
  if (r.GetReleases().empty()) {
    if (r.IsSetWhy()) {
      out << "No release notes to read: " << r.GetWhy() << '\n';
      out << restartLineOf(rd, r.GetWhy());
    } else {
      out << "No release notes: the releases here carry none\n";
    }
    return;
  }
  const bool full = requestAs<api::ListReleaseNotesRequest>(request).GetFull();
  bool summed = false;
  for (const auto& release : r.GetReleases()) {
    if (release == nullptr) continue;
    summed = summed || release->Summary != nullptr;
    sayReleaseFull(out, *release, full);
  }
  if (summed && !full)
    out << "\nquav update notes --full lists every change of each release too.\n";
}

}  // namespace

void addUpdateRenderers(sayerTable& say, readerTable& read) {
  read.emplace(
      "update check",
      readFor<api::CheckUpdateResult>(
          [](const reader& rd, std::ostream& out, const rec& request, api::CheckUpdateResult& r) {
            if (!r.Update) return;
            sayCheck(rd, out, requestAs<api::CheckUpdateRequest>(request).GetNotes(), *r.Update);
          }));
  read.emplace("update apply", readFor<api::ApplyUpdateResult>(
                                   [](const reader& rd, std::ostream& out, const rec&,
                                      api::ApplyUpdateResult& r) { sayApply(rd, out, r); }));
  say.emplace(
      "update restart", sayFor<api::RestartForUpdateResult>([](std::ostream& out, const rec&,
                                                               api::RestartForUpdateResult& r) {
        out << fmt::format("restarting into quav {}; {}, {} conversation history is kept\n",
                           r.Version,
                           r.Runs == 1 ? "1 run stops" : fmt::format("{} runs stop", r.Runs),
                           r.Runs == 1 ? "its" : "their");
      }));
  read.emplace("update notes",
               readFor<api::ListReleaseNotesResult>(
                   [](const reader& rd, std::ostream& out, const rec& request,
                      api::ListReleaseNotesResult& r) { sayNotes(rd, out, request, r); }));
}

}  // namespace quav::cli
