// The renderings of the account's view of sessions: the board by work status, the session
// copies, a session's meta with its labels, pins and the listings built on the meta.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/ascii.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

using rows = std::vector<std::vector<std::string>>;

std::string workWords(api::WorkStatus s) { return lower(api::String(s)); }

// A missing page and a page with no next cursor both come back as an empty string, so callers need
// one test to decide whether to print their "More:" line.
std::string nextCursor(const std::shared_ptr<api::PageInfo>& page) {
  return page ? page->GetNextCursor() : std::string();
}

// A session's title and state in a listing row: what its device last showed, or where it lives
// when the person may read only its meta.
std::pair<std::string, std::string> titleAndState(const api::SessionShown* shown,
                                                  const std::string& device) {
  // Returns before the dereference below. For a device named mac the pair is "(on mac)" and "-",
  // so the row still tells where the session lives.
  if (shown == nullptr) return {"(on " + device + ")", "-"};
  return {firstLine(shown->Title, 40), base::AsciiLower(api::String(shown->State))};
}

// The board's TITLE cell: the shown title, with the state when it is not active.
std::string boardTitle(const api::SubjectSession& item) {
  const api::SessionMeta* meta = item.Meta.get();
  // Meta can be missing as well as Shown, hence the pointer test; with neither, the cell reads
  // "(on )".
  if (!item.Shown) return "(on " + (meta ? meta->Device : std::string()) + ")";
  std::string title = firstLine(item.Shown->Title, 40);
  // The board has no STATE column, so a state other than ACTIVE is told in brackets after the
  // title.
  if (item.Shown->State != api::SessionState::ACTIVE) {
    title += " (" + base::AsciiLower(api::String(item.Shown->State)) + ")";
  }
  return title;
}

// Prints one group: a heading with the number of items, then a table. The items are borrowed from
// the result and are dereferenced without a test, so the caller must leave null ones out, as
// saySessionBoard does.
void boardGroup(std::ostream& out, const std::string& heading,
                const std::vector<const api::SubjectSession*>& items) {
  out << fmt::format("{} ({})\n", heading, items.size());
  rows table{{"TITLE", "NOW", "AGENT", "OWNER", "LABELS", "CHANGED", "ID"}};
  for (const api::SubjectSession* item : items) {
    // An item without meta still gets a row, filled from this default-built meta. It is static so
    // that the reference below stays valid without a copy for each row.
    static const api::SessionMeta kNoMeta;
    const api::SessionMeta& m = item->Meta ? *item->Meta : kNoMeta;
    std::string now = "-";
    // The status is optional even when the session is shown; the cell keeps "-" unless both are
    // there.
    if (item->Shown && item->Shown->IsSetStatus()) {
      now = std::string(sessionStatusWords(static_cast<int64_t>(item->Shown->GetStatus())));
    }
    const std::vector<std::string>& labels = m.GetLabels();
    // The cells follow the order of the header above, so a column must be added or moved in both
    // places. No labels gives "-", several are joined with commas.
    table.push_back(cells({boardTitle(*item), now, m.Agent, person(m.Owner),
                           labels.empty() ? "-" : fmt::format("{}", fmt::join(labels, ", ")),
                           localTime(m.UpdatedAt), m.Session}));
  }
  writeTable(out, table);
}

// Turns the request's filters back into command flags, so that the "More:" line asks for the same
// listing. Every piece starts with a blank, so the result can follow "board" directly: project p1
// with limit 20 gives " --project p1 --limit 20", and no filters give an empty string.
std::string boardFlags(const api::ListSessionMetaRequest& r) {
  std::string flags;
  std::pair<std::string_view, std::string> texts[] = {{"project", r.GetProject()},
                                                      {"subject", r.GetSubject()},
                                                      {"label", r.GetLabel()},
                                                      {"agent", r.GetAgent()},
                                                      {"owner", r.GetOwner()}};
  for (const auto& [name, value] : texts) {
    // For the text filters an empty value means not given. The work status and the limit below
    // have a set flag instead, so a limit explicitly set to 0 is still repeated.
    if (!value.empty()) flags += fmt::format(" --{} {}", name, value);
  }
  if (r.IsSetWorkStatus()) {
    flags += " --work-status " + base::AsciiLower(api::String(r.GetWorkStatus()));
  }
  if (r.IsSetLimit()) flags += fmt::format(" --limit {}", r.GetLimit());
  return flags;
}

// Sorts the items into two lists of pointers into the result, prints the main list as one group
// per run of equal work status, then the archived list as a single last group. The result must
// outlive both lists.
void saySessionBoard(std::ostream& out, const rec& request, api::ListSessionMetaResult& r) {
  const auto& rq = requestAs<api::ListSessionMetaRequest>(request);
  std::vector<const api::SubjectSession*> main, archived;
  for (const auto& item : r.GetItems()) {
    if (item == nullptr) continue;
    // An item without meta counts as UNSPECIFIED. That is not an open status, so such an item goes
    // to the main list even when it is archived.
    api::WorkStatus ws = item->Meta ? item->Meta->WorkStatus : api::WorkStatus::UNSPECIFIED;
    bool open = ws == api::WorkStatus::IN_PROGRESS || ws == api::WorkStatus::IN_REVIEW;
    // Only archived sessions whose work is still in progress or in review are set apart. An
    // archived session with another work status stays in the main list under that status, where
    // boardTitle marks its state.
    if (item->Shown && item->Shown->State == api::SessionState::ARCHIVED && open) {
      archived.push_back(item.get());
    } else {
      main.push_back(item.get());
    }
  }
  // Tests the two lists and not the result's items, so a result holding nothing but null items
  // also gets a message. There is no return here: the sync time and the "More:" line below are
  // still printed for an empty page.
  if (main.empty() && archived.empty()) {
    // Project and subject are not counted as filters: an empty board narrowed by those alone gets
    // the hint on how to start a session.
    bool filtered = rq.IsSetWorkStatus() || !rq.GetLabel().empty() || !rq.GetAgent().empty() ||
                    !rq.GetOwner().empty();
    out << (filtered ? "Nothing on this board you may read matches these filters\n"
                     : "Nothing on this board you may read: start a session with quav op send "
                       "--kind create --subject-id ID --agent NAME\n");
  }
  // Tells whether a group came before, so that blank lines stand between groups but not above the
  // first.
  bool printed = false;
  // Groups neighbours only and does not sort: the items of one status must arrive together, or its
  // heading appears more than once. With statuses A, A, B the first pass has at 0 and end 2 and
  // prints two items; the second has at 2 and end 3 and prints one.
  for (size_t at = 0; at < main.size();) {
    // Uses the same fallback as the loop above, so items without meta form a group of their own
    // kind instead of being dereferenced.
    auto status = [&](size_t i) {
      return main[i]->Meta ? main[i]->Meta->WorkStatus : api::WorkStatus::UNSPECIFIED;
    };
    // The item at this index equals itself, so end moves at least one step and the outer loop
    // cannot stall.
    size_t end = at;
    while (end < main.size() && status(end) == status(at)) ++end;
    if (printed) out << '\n';
    boardGroup(out, base::AsciiUpper(workWords(status(at))),
               std::vector<const api::SubjectSession*>(main.begin() + at, main.begin() + end));
    printed = true;
    at = end;
  }
  // This group may mix sessions in progress and in review, since its heading stands for the state
  // and not for one work status.
  if (!archived.empty()) {
    if (printed) out << '\n';
    boardGroup(out, "ARCHIVED, NOT DONE", archived);
  }
  if (r.IsSetCopySyncedAt()) out << copyLine(r.GetCopySyncedAt());
  if (std::string cursor = nextCursor(r.Page); !cursor.empty()) {
    out << fmt::format("More: quav session board{} --cursor {}\n", boardFlags(rq), cursor);
  }
}

void sayCopyList(std::ostream& out, const rec&, api::ListSessionCopiesResult& r) {
  if (r.GetItems().empty()) {
    out << "No copy you may read: a session's copy is its device's upload, read by whom its "
           "visibility lets\n";
    return;
  }
  rows table{{"SESSION", "TITLE", "STATE", "NOW", "DEVICE", "UPLOADED"}};
  for (const auto& c : r.GetItems()) {
    if (c == nullptr) continue;
    // The cells follow the header's order. The upload time is optional and falls back to "-",
    // while the status is read here without a set test, unlike on the board.
    table.push_back(
        cells({c->Session, firstLine(c->Title, 40), base::AsciiLower(api::String(c->State)),
               std::string(sessionStatusWords(static_cast<int64_t>(c->Status))), c->Device,
               c->IsSetUploadedAt() ? localTime(c->GetUploadedAt()) : "-"}));
  }
  writeTable(out, table);
}

// Lines 1 to 8 of a session's meta.
void metaLines(std::ostream& out, const api::SessionMeta& m) {
  out << fmt::format("Session {}\n", m.Session);
  // The names are padded so that each value starts after 16 characters: "  in:" takes 5 and is
  // followed by 11 blanks. A new line has to be padded to the same width to stay aligned.
  out << fmt::format("  in:           subject {}, project {}\n", m.Subject, m.Project);
  out << fmt::format("  agent:        {}, on device {}\n", ownedAgent(m.Owner, m.Agent),
                     printable(m.Device));
  out << fmt::format("  assigned by:  {}, {}\n", person(m.AssignedBy), localTime(m.CreatedAt));
  out << fmt::format("  work status:  {}\n", workWords(m.WorkStatus));
  // Left out when there are no labels, so the meta then takes seven lines and not eight.
  if (!m.GetLabels().empty()) {
    out << fmt::format("  labels:       {}\n",
                       printable(fmt::format("{}", fmt::join(m.GetLabels(), ", "))));
  }
  // The order matters: a session with both CanEdit and CanOperate set gets only the first line,
  // and reading is what remains when neither is set.
  if (m.CanEdit) {
    out << "  it is yours: you operate it\n";
  } else if (m.CanOperate) {
    out << "  you operate it\n";
  } else {
    out << "  you read it\n";
  }
  out << fmt::format("  version {}, changed {}\n", m.Version, localTime(m.UpdatedAt));
}

// The rows of a listing of sessions by their meta.
template <class Fill>
void listing(std::ostream& out, const std::vector<std::shared_ptr<api::SubjectSession>>& items,
             std::vector<std::string> header, Fill fill) {
  // The braces make the header the first row of the table. The strings that fill returns must
  // match it in number and order; nothing here checks that.
  rows table{std::move(header)};
  for (const auto& item : items) {
    if (item == nullptr) continue;
    // Lets fill take a reference in every case: an item without meta gets a row of default values
    // instead of being dropped.
    static const api::SessionMeta kNoMeta;
    const api::SessionMeta& m = item->Meta ? *item->Meta : kNoMeta;
    auto [title, state] = titleAndState(item->Shown.get(), m.Device);
    // Every row passes through cells here, so the fill functions return plain strings and need not
    // call it themselves.
    table.push_back(cells(fill(m, title, state)));
  }
  writeTable(out, table);
}

// Shares its table code with saySessionYours through listing and supplies only the header and the
// cells. The sync time and the "More:" line come after either branch, so an empty page can still
// point to the next one.
void saySubjectSessions(std::ostream& out, const rec& request, api::ListSubjectSessionsResult& r) {
  if (r.GetItems().empty()) {
    out << "No sessions in this subject you may read: start one with quav op send --kind create "
           "--subject-id ID --agent NAME\n";
  } else {
    // STATE is what the device last showed and comes ready from titleAndState, while STATUS is the
    // work status from the meta. The lambda's strings stand in the header's order.
    listing(out, r.GetItems(), {"TITLE", "STATE", "AGENT", "OWNER", "STATUS", "CREATED", "ID"},
            [](const api::SessionMeta& m, const std::string& title, const std::string& state) {
              return std::vector<std::string>{title,
                                              state,
                                              m.Agent,
                                              person(m.Owner),
                                              workWords(m.WorkStatus),
                                              localTime(m.CreatedAt),
                                              m.Session};
            });
  }
  if (r.IsSetCopySyncedAt()) out << copyLine(r.GetCopySyncedAt());
  // The subject's ID is taken from the request, because the next command has to name the same
  // subject along with the cursor.
  if (std::string cursor = nextCursor(r.Page); !cursor.empty()) {
    out << fmt::format("More: quav subject sessions {} --cursor {}\n",
                       requestAs<api::ListSubjectSessionsRequest>(request).ID, cursor);
  }
}

void saySessionYours(std::ostream& out, const rec&, api::ListYourSessionsResult& r) {
  if (r.GetItems().empty()) {
    out << "No sessions in a subject you own or handed over; your new chats are in quav session "
           "list --new-chat\n";
  } else {
    // Unlike the listing of one subject, this one spans subjects, so it has a SUBJECT column, and
    // its time is that of the last change, not of creation.
    listing(out, r.GetItems(),
            {"TITLE", "STATE", "AGENT", "OWNER", "ASSIGNED BY", "SUBJECT", "CHANGED", "ID"},
            [](const api::SessionMeta& m, const std::string& title, const std::string& state) {
              return std::vector<std::string>{title,
                                              state,
                                              m.Agent,
                                              person(m.Owner),
                                              person(m.AssignedBy),
                                              m.Subject,
                                              localTime(m.UpdatedAt),
                                              m.Session};
            });
  }
  if (std::string cursor = nextCursor(r.Page); !cursor.empty()) {
    out << fmt::format("More: quav session yours --cursor {}\n", cursor);
  }
}

// Builds its rows itself instead of calling listing, because a pin carries its own device, session
// and time beside the optional meta and shown parts.
void saySessionPins(std::ostream& out, const rec&, api::ListPinnedSessionsResult& r) {
  if (r.GetItems().empty()) {
    out << "No pinned sessions: pin one with quav session pin ID\n";
    return;
  }
  rows table{{"TITLE", "STATE", "SUBJECT", "DEVICE", "PINNED", "ID"}};
  for (const auto& pin : r.GetItems()) {
    if (pin == nullptr) continue;
    // The device comes from the pin and not from the meta, so a pin without meta still reads "(on
    // ...)" with a device.
    auto [title, state] = titleAndState(pin->Shown.get(), pin->Device);
    // Missing meta and an empty subject end up alike as an empty string, which the row prints as
    // "-".
    std::string subject = pin->Meta ? pin->Meta->Subject : std::string();
    table.push_back(cells({title, state, subject.empty() ? "-" : subject, pin->Device,
                           localTime(pin->PinnedAt), pin->Session}));
  }
  writeTable(out, table);
}

void sayProjectLabels(std::ostream& out, const rec&, api::ListProjectLabelsResult& r) {
  if (r.GetItems().empty()) {
    out << "No labels used in this project yet: give one with quav session label ID --label "
           "NAME\n";
    return;
  }
  rows table{{"LABEL", "LAST USED"}};
  for (const auto& label : r.GetItems()) {
    if (label != nullptr) table.push_back(cells({label->Label, localTime(label->UsedAt)}));
  }
  writeTable(out, table);
}

// A renderer that prints one line with the request's session id.
template <class Req>
sayRenderer idLine(std::string_view format) {
  // The lambda keeps a view and not a copy of the text, so the characters must live as long as the
  // renderer; the callers here pass string literals, which do.
  return [format](std::ostream& out, const rec& request, const result&) {
    // The format is known only when the program runs, so fmt::runtime is needed and the compiler
    // does not check it. It may hold one "{}", for the ID; a second would make fmt throw when the
    // line is printed.
    out << fmt::format(fmt::runtime(format), requestAs<Req>(request).ID) << '\n';
  };
}

}  // namespace

// Ties each command's words to its renderer. The result type given to sayFor is the one the
// renderer takes, and the type a renderer gives to requestAs has to be that command's request.
void addBoardRenderers(sayerTable& say, readerTable&) {
  say.emplace("session board", sayFor<api::ListSessionMetaResult>(saySessionBoard));
  say.emplace("copy list", sayFor<api::ListSessionCopiesResult>(sayCopyList));
  say.emplace("session meta", sayFor<api::GetSessionMetaResult>(
                                  [](std::ostream& out, const rec&, api::GetSessionMetaResult& r) {
                                    // Without meta nothing at all is printed, not even the sync
                                    // time.
                                    if (!r.Meta) return;
                                    metaLines(out, *r.Meta);
                                    if (r.IsSetCopySyncedAt()) out << copyLine(r.GetCopySyncedAt());
                                  }));
  say.emplace("session label",
              sayFor<api::UpdateSessionMetaResult>(
                  [](std::ostream& out, const rec&, api::UpdateSessionMetaResult& r) {
                    if (!r.Meta) return;
                    // Says first that the change was made, then prints the meta from the result,
                    // so the person sees the labels and version it now has.
                    out << fmt::format("Changed session {}'s meta\n", r.Meta->Session);
                    metaLines(out, *r.Meta);
                  }));
  say.emplace("session clear", idLine<api::ClearSessionRequest>(
                                   "Cleared session {}: no Subject or board lists it now"));
  say.emplace("session pin",
              idLine<api::PinSessionRequest>("Pinned session {}: it heads your projects sidebar"));
  say.emplace("session unpin", idLine<api::UnpinSessionRequest>("Unpinned session {}"));
  say.emplace("session pins", sayFor<api::ListPinnedSessionsResult>(saySessionPins));
  say.emplace("session yours", sayFor<api::ListYourSessionsResult>(saySessionYours));
  say.emplace("subject sessions", sayFor<api::ListSubjectSessionsResult>(saySubjectSessions));
  say.emplace("project labels", sayFor<api::ListProjectLabelsResult>(sayProjectLabels));
}

}  // namespace quav::cli
