// The renderings of session copies, what the account server holds of a session that runs on one
// of the account's devices: the copy itself, its messages, turns and held requests, and what
// the session's device reads of its work right now.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/language.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

using rows = std::vector<std::vector<std::string>>;

// Writes nothing without a Session. The other parts are optional, and each line is left out or
// reworded when its part is absent.
void sayCopyView(std::ostream& out, const rec&, api::GetSessionCopyResult& r) {
  if (!r.Session) return;
  const api::Session& s = *r.Session;
  out << fmt::format("Session {}: {}\n", s.ID, s.Title.empty() ? "(untitled)" : printable(s.Title));
  out << fmt::format("  on device:    {}, {}\n", printable(r.Device), lower(api::String(s.State)));
  // Being offline outranks the reported status, which could not be current. The IsSet test keeps
  // an unreported device from reading as offline; in that case the status is shown if there is
  // one.
  if (r.IsSetDeviceOnline() && !r.GetDeviceOnline()) {
    out << "  now:          the device is offline: what you send waits until it is back\n";
  } else if (r.Status) {
    out << fmt::format("  now:          {}\n",
                       sessionStatusWords(static_cast<int64_t>(r.Status->Status)));
  }
  if (r.IsSetUploadedAt()) {
    out << fmt::format("  copy as of:   {} (its device's last upload)\n",
                       localTime(r.GetUploadedAt()));
  }
  switch (r.Level) {
    case api::SessionCopyLevel::OPERATE:
      out << "  you operate it: continue, stop or answer it by session op\n";
      break;
    case api::SessionCopyLevel::OWNER:
      out << "  it is yours\n";
      break;
    // Any level other than the two above, including a value this build does not know, gets the
    // wording that promises the least.
    default:
      out << "  you read it\n";
      break;
  }
  // The URL is printed as it came, without printable, so the line appears only when the whole
  // string matches the pattern. A partial match is not enough, and the line is then dropped.
  if (s.PullRequest && RE2::FullMatch(s.PullRequest->URL, pullRequestPattern())) {
    out << fmt::format("  pull request: {} ({} → {})\n", s.PullRequest->URL,
                       printable(s.PullRequest->Head), printable(s.PullRequest->Base));
  }
  out << fmt::format("Its messages: quav copy messages {}\n", s.ID);
}

// The shape the three copy lists share.
template <class Item, class Row>
void copyList(std::ostream& out, const std::vector<std::shared_ptr<Item>>& items, bool more,
              std::string_view empty, std::vector<std::string> header, Row row) {
  // Tests the list as received, so a list holding nothing but null entries still prints its
  // header.
  if (items.empty()) {
    out << empty << '\n';
    return;
  }
  rows table{std::move(header)};
  // Follows the last item written, not the highest Seq, and so relies on the items coming in Seq
  // order. Items 4, 5 and 9 with more to come give "--after 9".
  int64_t last = 0;
  for (const auto& item : items) {
    if (item == nullptr) continue;
    table.push_back(cells(row(*item)));
    last = item->Seq;
  }
  writeTable(out, table);
  if (more) out << fmt::format("More follow: --after {}\n", last);
}

// The activity result supplies the readings, and the session's ID is taken from the request. A
// missing part, such as Git or Tasks, gets no line, while a Git or Subagents part that is present
// but not available gets a line saying so.
void sayCopyActivity(std::ostream& out, const rec& request,
                     api::GetSessionDeviceActivityResult& r) {
  if (!r.Activity) return;
  const api::SessionActivity& a = *r.Activity;
  out << fmt::format("Session {}, as its device read it at {}\n",
                     requestAs<api::GetSessionDeviceActivityRequest>(request).ID,
                     localTime(a.ObservedAt));
  if (const auto& g = a.Git) {
    // Available with no files means a clean tree and reads "none"; any other state goes to the
    // last branch, which says why the changes cannot be read. With files, a line looks like "+12
    // −3 in 2 files".
    if (g->State == api::SessionActivityState::AVAILABLE && g->Files > 0) {
      out << fmt::format("  changes:      +{} −{} in {}\n", g->Added, g->Removed,
                         counted(g->Files, "file", "files"));
    } else if (g->State == api::SessionActivityState::AVAILABLE) {
      out << "  changes:      none\n";
    } else {
      const std::string& reason = g->GetReason();
      // Known reason codes get their own words; an unset or unfamiliar one falls to the general
      // sentence at the end.
      std::string_view why = reason == "not_repository" ? "its folder is in no git repository"
                             : reason == "no_head"      ? "its repository has no commit yet"
                             : reason == "timeout" ? "git took longer than session.activity_timeout"
                                                   : "git could not be read there";
      out << fmt::format("  changes:      none can be read: {}\n", why);
    }
  }
  // Kept outside the block because the table further down needs it too. When true, a.Subagents is
  // not null, which is what lets that later test use the pointer unchecked.
  bool subagents = a.Subagents && a.Subagents->State == api::SessionActivityState::AVAILABLE;
  if (const auto& sa = a.Subagents) {
    if (subagents) {
      int64_t running = 0;
      for (const auto& item : sa->GetItems()) {
        if (item != nullptr && item->Status == "running") ++running;
      }
      out << fmt::format(
          "  subagents:    {}, {} running\n",
          counted(static_cast<int64_t>(sa->GetItems().size()), "subagent", "subagents"), running);
    } else if (sa->State == api::SessionActivityState::UNSUPPORTED) {
      out << "  subagents:    its harness does not report them\n";
    } else {
      out << "  subagents:    could not be read\n";
    }
  }
  // Borrowed pointers: the tasks belong to the result, which outlives this call. They are gathered
  // first because the count is printed above the subagent table and the tasks' own table comes
  // after it.
  std::vector<const api::SessionTask*> running;
  if (a.Tasks && a.Tasks->State == api::SessionActivityState::AVAILABLE) {
    for (const auto& t : a.Tasks->GetItems()) {
      if (t != nullptr && t->Status == "running") running.push_back(t.get());
    }
    // Zero takes the plural form, "0 shells and monitors running", so an available but idle
    // session still gets its line.
    out << fmt::format("  background:   {} running\n",
                       running.size() == 1 ? std::string("1 shell or monitor")
                                           : fmt::format("{} shells and monitors", running.size()));
  }
  // The emptiness test avoids a header with no rows under it; the summary line above has already
  // told the count.
  if (subagents && !a.Subagents->GetItems().empty()) {
    out << '\n';
    rows table{{"SUBAGENT", "STATUS", "MODEL", "RUN"}};
    for (const auto& item : a.Subagents->GetItems()) {
      if (item == nullptr) continue;
      table.push_back(
          cells({clipLine(item->Label, 60), item->Status, item->GetModel(), item->GetRunLabel()}));
    }
    writeTable(out, table);
  }
  if (!running.empty()) {
    out << '\n';
    rows table{{"KIND", "SINCE", "RUNS"}};
    for (const api::SessionTask* t : running) {
      table.push_back(cells({t->Kind, localTime(t->StartedAt), clipLine(t->Label, 80)}));
    }
    writeTable(out, table);
  }
  // Usage without a single turn is left out, blank line included.
  if (a.Usage && a.Usage->Turns > 0) out << '\n' << usageWords(*a.Usage) << '\n';
}

}  // namespace

void addCopyRenderers(sayerTable& say, readerTable& read) {
  say.emplace("copy view", sayFor<api::GetSessionCopyResult>(sayCopyView));
  // A copy's conversation reads as this device's own do; the commands its messages offer are
  // its device's to send.
  read.emplace("copy messages", readFor<api::ListSessionCopyMessagesResult>(
                                    [](const reader& rd, std::ostream& out, const rec&,
                                       api::ListSessionCopyMessagesResult& r) {
                                      if (r.GetItems().empty()) {
                                        out << said("No messages in this copy yet\n");
                                        return;
                                      }
                                      // The authors are looked up through the reader, which the
                                      // plain sayers are not given; that is why this command is
                                      // bound in the reader table.
                                      sayConversation(out, r.GetItems(),
                                                      messageAuthors(rd, "", r.GetItems()), "");
                                      if (r.More) {
                                        // Takes the Seq of the last entry that is not null, so a
                                        // null at the end of the page does not lose the place to
                                        // continue from.
                                        int64_t last = 0;
                                        for (const auto& m : r.GetItems()) {
                                          if (m != nullptr) last = m->Seq;
                                        }
                                        out << '\n' << sayf("More follow: --after {}\n", last);
                                      }
                                    }));
  say.emplace("copy turns",
              sayFor<api::ListSessionCopyTurnsResult>(
                  [](std::ostream& out, const rec&, api::ListSessionCopyTurnsResult& r) {
                    // An empty list and a filled one both go through copyList; the row lambda must
                    // give its cells in the header's order. The error is clipped to 60 so that a
                    // long one does not stretch the table.
                    copyList(out, r.GetItems(), r.More, "No turns in this copy yet",
                             {"SEQ", "TURN", "STATE", "OPENED", "ERROR"}, [](const api::Turn& t) {
                               return std::vector<std::string>{
                                   std::to_string(t.Seq), t.Turn, lower(api::String(t.State)),
                                   localTime(t.OpenedAt), clipLine(t.GetError(), 60)};
                             });
                  }));
  say.emplace("copy requests",
              sayFor<api::ListSessionCopyRequestsResult>(
                  [](std::ostream& out, const rec&, api::ListSessionCopyRequestsResult& r) {
                    // Same shape as the turns, with the request's text clipped to 80.
                    copyList(out, r.GetItems(), r.More, "No held requests in this copy",
                             {"SEQ", "KIND", "STATE", "AT", "TEXT"}, [](const api::HeldRequest& h) {
                               return std::vector<std::string>{
                                   std::to_string(h.Seq), h.Kind, lower(api::String(h.State)),
                                   localTime(h.CreatedAt), clipLine(h.Text, 80)};
                             });
                  }));
  say.emplace("copy activity", sayFor<api::GetSessionDeviceActivityResult>(sayCopyActivity));
}

}  // namespace quav::cli
