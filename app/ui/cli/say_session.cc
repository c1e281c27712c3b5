// The renderings of a session's life: create, start, continue, shut down, archive, unarchive and
// delete, the line for an operation sent on to the device hosting the session, and the words
// for a session's run; the session list, a session's messages and its approval mode.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/composite.h"
#include "app/pkg/client/typed.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/people.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/time.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/host.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// How long a shutdown is followed, and how often the host is asked meanwhile.
constexpr base::Duration kShutdownFollow = 15 * base::kSecond;
// Within the 15 seconds of kShutdownFollow this allows about 75 looks at most (15000 / 200), fewer
// as each request takes time of its own.
constexpr base::Duration kShutdownPoll = 200 * base::kMillisecond;

// What a session operation sent elsewhere does to the session, by its kind.
std::string_view opVerb(api::SessionOpKind kind) {
  // Each word has to read well after "is", since sentElsewhereLine builds "... is archived there"
  // from it; a kind added here needs a participle too.
  switch (kind) {
    case api::SessionOpKind::ARCHIVE:
      return "archived";
    case api::SessionOpKind::UNARCHIVE:
      return "unarchived";
    case api::SessionOpKind::SHUTDOWN:
      return "shut down";
    default:
      return "";
  }
}

// " by Mar 5 09:07" for an RFC 3339 time, in local time; empty for any other text.
std::string byWhen(const std::string& expires) {
  // The text begins with its own blank and "by", so sentElsewhereLine can put it straight before
  // the full stop, and an empty result leaves that sentence whole.
  std::optional<base::Time> t = base::ParseRFC3339(expires);
  if (!t) return "";
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return "";
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0, so March is 2 and picks the third name, and the remainder keeps the
  // index within the twelve. Hours and minutes are padded to two digits, the day is not: 9:07 on
  // the 5th gives "Mar 5 09:07".
  return fmt::format(" by {} {} {:02}:{:02}", kMonths[local.tm_mon % 12], local.tm_mday,
                     local.tm_hour, local.tm_min);
}

// The session's path on the host: "/session/v1/sessions/" and the id as one escaped segment;
// empty for an id the path cannot carry.
std::string sessionPath(const std::string& id) {
  // Bound once, on the first call, and reused after that; only the request with its id is made
  // anew each time.
  static const routes::Op op = client::BindOp(routes::HostServices, "session", "GetSession");
  api::GetSessionRequest request;
  request.ID = id;
  try {
    // An exception from Bind ends here as an empty path, which lookSession takes as "no answer",
    // so an odd id costs a rendering its title and not its whole output.
    return op.Bind(request).path;
  } catch (const std::exception&) {
    return "";
  }
}

// The host's summary of the session, when it answers one.
std::optional<api::GetSessionResult> lookSession(const reader& rd, const std::string& id) {
  // An id that fits no path and a request that fails both come back as nullopt. An answer may
  // still lack its Summary or the Session in it, so callers test those pointers before they read a
  // title or a run.
  std::string path = sessionPath(id);
  if (path.empty()) return std::nullopt;
  api::GetSessionResult found;
  if (!rd.get(path, {}, &found)) return std::nullopt;
  return found;
}

void saySessionCreate(const reader&, std::ostream& out, const rec&, api::CreateSessionResult& r) {
  if (!r.Session) return;
  const api::Session& s = *r.Session;
  out << fmt::format("Session {} created as the Agent {}, with {} in {} ({})\n",
                     printable(sessionName(s.ID, s.Title, s.Harness)), printable(s.GetAgentName()),
                     s.Harness, s.GetWorkdir(), s.ID);
  out << fmt::format(
      "Send a message with quav session send {} --text TEXT; its run starts when needed\n", s.ID);
}

void saySessionStart(const reader& rd, std::ostream& out, const rec&, api::StartSessionResult& r) {
  if (!r.Runtime) return;
  // sessionNamed asks the host for the title, one request more than the start itself. The command
  // below takes the id instead, as a title would not name the session to it.
  out << fmt::format("Started session {}: {}\n", sessionNamed(rd, r.Runtime->SessionID),
                     runWords(r.Runtime.get()));
  out << fmt::format(
      "Once it rests, its run stops after session.linger; a message starts it again: quav "
      "session send {} --text TEXT\n",
      r.Runtime->SessionID);
}

void saySessionShutdown(const reader& rd, std::ostream& out, const rec& request,
                        const result& res) {
  // Tested before anything else: the operation went to another device, so there is no run here to
  // follow and no title to ask for.
  if (res.at) {
    out << sentElsewhereLine(res);
    return;
  }
  const std::string& id = requestAs<api::ShutdownSessionRequest>(request).ID;
  // Read once, before the wait and under the caller's own context, so the closing line has a name
  // even when the time for following has run out.
  std::string name = sessionNamed(rd, id);
  // This build serves no pages, so none is left open read only: what the person needs is how
  // the run comes back.
  out << "Force shutdown: the run stops whatever holds it open; a message starts it again, or "
         "quav session start.\n";
  const auto* r = res.as<api::ShutdownSessionResult>();
  if (r == nullptr || !r->Runtime) {
    out << fmt::format("Session {} has no run to stop\n", name);
    return;
  }
  // The loop below may last 15 seconds; without the flush, the line above could sit in the buffer
  // until it ends.
  out.flush();
  // The id tells the run being stopped from a later one. Should a message start a new run between
  // two looks, the host reports another id, and that counts as the old run having stopped.
  const std::string stopped = r->Runtime->ID;
  base::Context follow = rd.ctx.WithTimeout(kShutdownFollow);
  // A copy of the reader takes the shorter context, so the time limit holds for the requests as
  // well as for the sleeps, while rd keeps the caller's context.
  reader poll = rd;
  poll.ctx = follow;
  for (;;) {
    // A look that fails or brings no summary says nothing about the run: it is not taken as a
    // stop, and the loop sleeps and asks again.
    if (std::optional<api::GetSessionResult> found = lookSession(poll, id);
        found && found->Summary) {
      const auto& run = found->Summary->Runtime;
      // The order matters, as the pointer must be tested before its fields. No run, another run,
      // an exited one and a failed one all mean that the run asked to stop is over.
      if (!run || run->ID != stopped || run->State == api::RuntimeState::EXITED ||
          run->State == api::RuntimeState::FAILED) {
        out << fmt::format("Run of {} stopped\n", name);
        return;
      }
    }
    // The one way out of the loop without having seen the run end. It leads to the line that says
    // the run is still stopping, which is no error.
    if (!follow.clock().SleepFor(follow, kShutdownPoll)) break;
  }
  out << fmt::format("Run of {} is stopping; quav session view {} says when it stopped\n", name,
                     id);
}

}  // namespace

// Gives the title as it stands, or for an untitled session its id and harness, as in "ID (untitled
// HARNESS)". It does not pass the text through printable; callers in this file do that themselves.
std::string sessionName(const std::string& id, const std::string& title,
                        const std::string& harness) {
  if (!title.empty()) return title;
  return id + " (untitled " + harness + ")";
}

// Asks the host on each call, so keep the result where it is needed twice. A title comes back
// already passed through printable and goes into a line as it is; when the host gives no session,
// the bare id stands in for it.
std::string sessionNamed(const reader& rd, const std::string& id) {
  std::optional<api::GetSessionResult> found = lookSession(rd, id);
  if (!found || !found->Summary || !found->Summary->Session) return id;
  const api::Session& s = *found->Summary->Session;
  return printable(sessionName(s.ID, s.Title, s.Harness));
}

// Gathers what authorWords needs before any message is written: the different account ids first,
// then one read of the own account and one call for all the names, instead of a lookup for each
// message.
messageAuthorsOf messageAuthors(const reader& rd, std::string agent,
                                const std::vector<std::shared_ptr<api::Message>>& messages) {
  messageAuthorsOf who;
  who.agent = std::move(agent);
  std::vector<std::string> ids;
  for (const auto& m : messages) {
    // An empty id and "local" need no name, since authorWords says "you" for both when a person
    // wrote the message.
    if (m == nullptr || m->GetAuthorAccountID().empty() || m->GetAuthorAccountID() == "local") {
      continue;
    }
    if (std::find(ids.begin(), ids.end(), m->GetAuthorAccountID()) == ids.end()) {
      ids.push_back(m->GetAuthorAccountID());
    }
  }
  // A conversation without other account ids ends here and costs no request at all.
  if (ids.empty()) return who;
  api::GetAccountStatusResult status;
  // When the status cannot be read, who.me stays empty. It then matches no one, because
  // authorWords has dealt with empty ids before it compares, and the person's own messages go by
  // the name found for the account.
  if (rd.get("/link/v1/status", {}, &status) && status.Status) {
    who.me = status.Status->GetAccountID();
  }
  who.names = usernames(rd, ids);
  return who;
}

namespace {

// Who wrote the message, in the command's language.
std::string authorWords(const api::Message& m, const messageAuthorsOf& who) {
  switch (m.Author) {
    case api::MessageAuthor::PERSON: {
      // Comes before the account id is looked at: a message of kind PERSON may have been sent by
      // an agent from another session, and is then credited to that agent rather than to "you" or
      // an account.
      if (!m.GetFromAgent().empty()) {
        std::string_view agent = m.GetFromAgent();
        // Takes off the six characters of the prefix, so "local:helper" is shown as "helper"; a
        // name without it stays whole.
        if (agent.starts_with("local:")) agent.remove_prefix(6);
        const std::string from =
            m.GetFromTitle().empty() ? m.GetFromSession() : base::Quote(m.GetFromTitle());
        return sayf("agent {}, from the session {}", printable(agent), printable(from));
      }
      const std::string& id = m.GetAuthorAccountID();
      if (id.empty() || id == "local" || id == who.me) return std::string(said("you"));
      auto it = who.names.find(id);
      return it != who.names.end() ? printable(it->second) : std::string(said("someone"));
    }
    case api::MessageAuthor::AGENT:
      return who.agent.empty() ? std::string(said("agent"))
                               : sayf("agent {}", printable(who.agent));
    case api::MessageAuthor::HOST:
      return std::string(said("host"));
    default:
      // A kind not handled above is still shown, by its own name in lower case.
      return lower(api::String(m.Author));
  }
}

}  // namespace

void sayConversation(std::ostream& out, const std::vector<std::shared_ptr<api::Message>>& messages,
                     const messageAuthorsOf& who, std::string_view session) {
  bool first = true;
  for (const auto& m : messages) {
    // Skipped before the blank line is written, so a null entry leaves no gap: blank lines stand
    // only between messages, none before the first or after the last.
    if (m == nullptr) continue;
    if (!first) out << '\n';
    first = false;
    out << authorWords(*m, who);
    if (std::string when = localTime(m->CreatedAt); !when.empty()) out << "  " << when;
    out << '\n';
    // Two blanks in under its heading.
    writeTextBlock(out, m->Text, 2);
    // With no session id there is no command to offer, so the actions are left out and only the
    // text is shown.
    if (session.empty()) continue;
    for (const auto& action : m->GetActions()) {
      // Other kinds of action and empty commands are passed over. The value is quoted for the
      // shell after printable, so that what is pasted is one argument to --text, blanks and quotes
      // included.
      if (action && action->Kind == "command" && !action->GetValue().empty()) {
        out << "  \u2192 quav session send " << session << " --text "
            << base::ShellQuote(printable(action->GetValue())) << '\n';
      }
    }
  }
}

// An id missing from the map and an id with an empty title are different answers: the first was
// not found, the second is untitled. saySessionsWaited shows them differently, so callers should
// use find rather than operator[].
std::map<std::string, std::string> sessionTitles(const reader& rd,
                                                 const std::vector<std::string>& ids) {
  std::map<std::string, std::string> titles;
  // A few are asked one by one; more are read from one listing, which a host answers from its
  // store at once.
  constexpr size_t kOneByOne = 4;
  constexpr int32_t kListed = 500;
  // Four ids mean up to four requests, five mean a single listing. An id that is not among the 500
  // asked for gets no entry, and neither does any id when the listing fails; there is no second
  // try one by one.
  if (ids.size() > kOneByOne) {
    api::ListSessionsResult listed;
    if (rd.get("/session/v1/sessions", {{"limit", std::to_string(kListed)}}, &listed)) {
      for (const auto& summary : listed.GetItems()) {
        if (summary == nullptr || summary->Session == nullptr) continue;
        const api::Session& s = *summary->Session;
        if (std::find(ids.begin(), ids.end(), s.ID) != ids.end()) titles[s.ID] = s.Title;
      }
    }
    return titles;
  }
  for (const std::string& id : ids) {
    if (std::optional<api::GetSessionResult> found = lookSession(rd, id);
        found && found->Summary && found->Summary->Session) {
      const api::Session& s = *found->Summary->Session;
      titles[id] = s.Title;
    }
  }
  return titles;
}

// The state decides first, and readiness refines only STARTING and READY. For a run that has ended
// it is ignored, as whatever it last said no longer matters.
std::string stateWords(const api::Runtime& run) {
  api::Readiness readiness = run.GetReadiness();
  switch (run.State) {
    case api::RuntimeState::STARTING:
      return readiness == api::Readiness::WAITING
                 ? "waiting for you before it starts (quav session requests)"
                 : "starting";
    case api::RuntimeState::READY:
      switch (readiness) {
        case api::Readiness::AT_PROMPT:
          return "running, at its prompt";
        case api::Readiness::BUSY:
          return "running, working";
        case api::Readiness::WAITING:
          return "running, waiting for you";
        default:
          return "running";
      }
    case api::RuntimeState::EXITED:
      // An exit with this intent is told apart from an ordinary stop, since the person has to act
      // before a new start can succeed.
      return run.GetStopIntent() == "untrusted"
                 ? "not started: its folder is not trusted for its harness (quav trust set)"
                 : "stopped";
    case api::RuntimeState::FAILED:
      return run.GetError().empty() ? std::string("failed")
                                    : "failed: " + printable(run.GetError());
    default:
      return lower(api::String(run.State));
  }
}

// Takes null, so callers may pass a run that may not exist. Mode 0 and ASK add nothing to the
// state; any other mode is named in brackets after it, as in "running, working (MODE: its agent
// ...)".
std::string runWords(const api::Runtime* run) {
  if (run == nullptr) return "no run";
  int64_t mode = static_cast<int64_t>(run->GetMode());
  if (mode == 0 || run->GetMode() == api::AgentMode::ASK) return stateWords(*run);
  return fmt::format("{} ({}: its agent {})", stateWords(*run), modeName(mode), modeSays(mode));
}

std::string sentElsewhereLine(const result& res) {
  // The conditional yields a temporary, whose life the reference extends to the end of the
  // function. Without a place to report, the empty one gives "the session" for the title.
  const client::Elsewhere& at = res.at ? *res.at : client::Elsewhere{};
  std::string session = at.Title.empty() ? "the session" : base::Quote(at.Title);
  api::SessionOpKind kind = api::SessionOpKind::UNSPECIFIED;
  std::string expires;
  // A result of another type leaves the kind UNSPECIFIED and the expiry empty.
  if (const auto* r = res.as<api::SessionOpResult>(); r != nullptr && r->Op) {
    kind = r->Op->Kind;
    expires = r->Op->ExpiresAt;
  }
  std::string device = printable(at.Device);
  // The expiry is said only for an offline device, where the operation has to wait: "the session
  // is archived there when it is back online by Mar 5 09:07".
  if (at.Online) {
    return fmt::format("Sent to {}: {} is {} there in a moment.\n", device, session, opVerb(kind));
  }
  return fmt::format("Sent to {}, which is offline: {} is {} there when it is back online{}.\n",
                     device, session, opVerb(kind), byWhen(expires));
}

// Makes one renderer for both archive and unarchive. The words are moved into the closure, which
// outlives this call, and follow the session's name directly, so they must carry their own verb.
readRenderer saySessionMove(std::string words) {
  return [words = std::move(words)](const reader&, std::ostream& out, const rec&,
                                    const result& res) {
    if (res.at) {
      out << sentElsewhereLine(res);
      return;
    }
    const auto* moved = res.as<api::SessionMoveResult>();
    if (moved == nullptr || !moved->Session) return;
    const api::Session& s = *moved->Session;
    out << "Session " << printable(sessionName(s.ID, s.Title, s.Harness)) << ' ' << words << '\n';
  };
}

namespace {

// The widest a session's title and its agent are shown in the session list, so that a row of the
// columns that matter fits a terminal.
constexpr int64_t kListTitleWidth = 28;
constexpr int64_t kListAgentWidth = 14;

// The listing's filters as the flags that give them, for the next page's command.
std::string listFilters(const api::ListSessionsRequest& rq) {
  // Each flag starts with a blank, so no filters at all still gives "quav session list --cursor
  // ...". The cursor is left out, because saySessionList adds the new one. A filter added to the
  // request belongs here too, or the next page would be read without it.
  std::string flags;
  if (rq.State) flags += " --state " + lower(api::String(*rq.State));
  if (rq.GetNewChat()) flags += " --new-chat";
  if (!rq.GetSubjectID().empty()) flags += " --subject-id " + rq.GetSubjectID();
  if (!rq.GetAgentName().empty()) flags += " --agent-name " + rq.GetAgentName();
  if (!rq.GetWorkdir().empty()) flags += " --workdir " + rq.GetWorkdir();
  if (rq.Limit) flags += fmt::format(" --limit {}", *rq.Limit);
  return flags;
}

// One row per session: its title, its agent, what it does, when it changed and its id; the next
// page's command below.
void saySessionList(std::ostream& out, const rec& request, api::ListSessionsResult& r) {
  const auto& rq = requestAs<api::ListSessionsRequest>(request);
  if (r.GetItems().empty()) {
    // With a cursor, an empty answer means the listing is at its end, not that there are no
    // sessions.
    out << (rq.Cursor ? "No more sessions\n"
                      : "No sessions: quav session create AGENT starts one with a hosted agent\n");
  } else {
    std::vector<std::vector<std::string>> rows{{"TITLE", "AGENT", "STATUS", "CHANGED", "ID"}};
    for (const auto& summary : r.GetItems()) {
      if (summary == nullptr || summary->Session == nullptr) continue;
      const api::Session& s = *summary->Session;
      // The title is cut before the marks are added, so a long one cannot push them out. With both
      // marks a cell may reach 28 + 11 + 11 = 50 characters.
      std::string title = s.Title.empty() ? "(untitled)" : firstLine(s.Title, kListTitleWidth);
      if (s.GetOrigin() == "imported") title += " (imported)";
      if (s.State == api::SessionState::ARCHIVED) title += " (archived)";
      std::string agent = s.GetAgentName().empty() ? s.Harness : s.GetAgentName();
      rows.push_back(cells({title, firstLine(agent, kListAgentWidth),
                            std::string(sessionStatusWords(static_cast<int64_t>(summary->Status))),
                            localTime(s.UpdatedAt), s.ID}));
    }
    writeTable(out, rows);
  }
  // Stands outside the branches above, so a page without items that still names a next one offers
  // its command as well.
  if (r.Page && r.Page->NextCursor) {
    out << fmt::format("More: quav session list{} --cursor {}\n", listFilters(rq),
                       *r.Page->NextCursor);
  }
}

// The conversation, and below it the command that reads what comes after.
void sayMessages(const reader& rd, std::ostream& out, const rec& request,
                 api::ListMessagesResult& r) {
  const auto& rq = requestAs<api::ListMessagesRequest>(request);
  if (r.GetItems().empty()) {
    out << said(rq.After ? "Nothing new\n" : "No messages yet\n");
  } else {
    std::string agent;
    // The name is for the headings of the agent's messages. If the session cannot be read it stays
    // empty, and authorWords says just "agent".
    if (std::optional<api::GetSessionResult> found = lookSession(rd, rq.ID);
        found && found->Summary && found->Summary->Session) {
      agent = found->Summary->Session->GetAgentName();
    }
    sayConversation(out, r.GetItems(), messageAuthors(rd, agent, r.GetItems()), rq.ID);
    out << '\n';
  }
  if (!rq.ID.empty()) {
    // Written after an empty answer too, so the person can go on waiting from the same mark.
    out << sayf(
        "What comes next: quav session messages {} --after {} (--wait-ms 30000 waits for it)\n",
        rq.ID, r.Next);
  }
}

// The approval mode a live run follows from now on, or from when its turn ends.
void saySessionMode(const reader& rd, std::ostream& out, const rec& request,
                    api::SetSessionModeResult& r) {
  const auto& rq = requestAs<api::SetSessionModeRequest>(request);
  const auto mode = static_cast<int64_t>(rq.Mode);
  // The wording for any answer but the two below. Each phrase carries its own commas to fit the
  // one format: "Session X runs, from its next start, in ... mode".
  std::string_view when = "now runs";
  if (r.Applies == api::SettingsApplied::AFTER_TURN) when = "runs, once its running turn ends,";
  if (r.Applies == api::SettingsApplied::NEXT_START) when = "runs, from its next start,";
  out << fmt::format("Session {} {} in {} mode: its agent {}\n", sessionNamed(rd, rq.ID), when,
                     modeName(mode), modeSays(mode));
}

// The agent's hand-off as it wrote it; when none came, what the host waited for.
void sayHandoff(std::ostream& out, const rec& request, api::AskHandoffResult& r) {
  if (!r.Handoff.empty()) {
    out << printableText(r.Handoff) << '\n';
    return;
  }
  const auto& ask = requestAs<api::AskHandoffRequest>(request);
  // The waits named are those of the request, or the defaults where it gave none. They are counts
  // of milliseconds, so 30000 becomes 30 seconds once multiplied.
  out << fmt::format(
      "No hand-off came: the agent was not at its prompt within {}, or gave no answer within {} "
      "of the ask.\n",
      base::FormatDuration(ask.PromptWaitMs.value_or(kHandoffPromptWaitMs) * base::kMillisecond),
      base::FormatDuration(ask.AnswerWaitMs.value_or(kHandoffAnswerWaitMs) * base::kMillisecond));
}

// Where a session that has had no turn now works.
void sayPlaced(const reader&, std::ostream& out, const rec&, api::SetSessionPlaceResult& r) {
  if (!r.Session) return;
  const api::Session& s = *r.Session;
  const std::string name = printable(sessionName(s.ID, s.Title, s.Harness));
  if (s.Worktree) {
    out << fmt::format("Session {} is placed. {}\n", name, worktreeWords(s));
  } else {
    out << fmt::format("Session {} works in {}\n", name, printable(s.GetWorkdir()));
  }
}

// Goes by the request alone, as the result holds nothing that is shown; sayInterrupted does the
// same.
void sayUnheld(const reader& rd, std::ostream& out, const rec& request, const result&) {
  const auto& rq = requestAs<api::CancelHeldMessageRequest>(request);
  out << fmt::format("Dropped the held message {} of {}: it is not typed\n", rq.HeldID,
                     sessionNamed(rd, rq.ID));
}

void sayInterrupted(const reader& rd, std::ostream& out, const rec& request, const result&) {
  out << fmt::format("Stopped the running turn of {}; its run stays\n",
                     sessionNamed(rd, requestAs<api::InterruptSessionRequest>(request).ID));
}

// The sessions' statuses as they stand, or as they changed past the mark given, and the mark to
// wait past next.
void saySessionsWaited(const reader& rd, std::ostream& out, const rec& request,
                       api::WaitSessionsResult& r) {
  const auto& rq = requestAs<api::WaitSessionsRequest>(request);
  if (r.GetItems().empty()) {
    out << (rq.After ? "No session changed meanwhile\n" : "No session on this device\n");
  } else {
    std::vector<std::string> ids;
    for (const auto& item : r.GetItems()) {
      if (item != nullptr) ids.push_back(item->ID);
    }
    const std::map<std::string, std::string> titles = sessionTitles(rd, ids);
    std::vector<std::vector<std::string>> rows{{"TITLE", "STATUS", "UNREAD", "ID"}};
    for (const auto& item : r.GetItems()) {
      if (item == nullptr) continue;
      auto title = titles.find(item->ID);
      // Three cases: no entry in the map leaves the cell blank, an empty title is "(untitled)",
      // and any other is cut to its first line, 40 wide.
      rows.push_back(cells({title == titles.end()   ? std::string()
                            : title->second.empty() ? "(untitled)"
                                                    : firstLine(title->second, 40),
                            std::string(sessionStatusWords(static_cast<int64_t>(item->Status))),
                            item->Unread ? "unread" : "", item->ID}));
    }
    writeTable(out, rows);
  }
  out << fmt::format("Their next change: quav session wait --after {}\n", r.Next);
}

void saySeen(const reader& rd, std::ostream& out, const rec& request,
             api::MarkSessionSeenResult& r) {
  // The session in the answer spares a request; only when it is missing is the host asked for the
  // title by id.
  const api::Session* s = r.Summary ? r.Summary->Session.get() : nullptr;
  out << fmt::format("Session {} marked seen\n",
                     s != nullptr
                         ? printable(sessionName(s->ID, s->Title, s->Harness))
                         : sessionNamed(rd, requestAs<api::MarkSessionSeenRequest>(request).ID));
}

// The fork made here, or sent as an op to the device of the session forked.
void sayForked(const reader& rd, std::ostream& out, const rec& request, api::ForkSessionResult& r) {
  const std::string& from = requestAs<api::ForkSessionRequest>(request).ID;
  // Both conditions are needed: an op id without a session means that the fork is yet to be made
  // on the other device. Otherwise it exists here and can be named.
  if (r.SessionID.empty() && !r.GetOpID().empty()) {
    out << fmt::format(
        "The fork of {} was sent to its device as op {}: quav op view {} follows it\n",
        sessionNamed(rd, from), r.GetOpID(), r.GetOpID());
    return;
  }
  out << fmt::format("Forked {} as {}, from its last ended turn: quav session view {} shows it\n",
                     sessionNamed(rd, from), sessionNamed(rd, r.SessionID), r.SessionID);
}

}  // namespace

// The keys are the command's words as typed after "quav". Renderers that need no further request
// go into say, while those in read are also handed a reader, whether or not they use it.
void addLifecycleRenderers(sayerTable& say, readerTable& read) {
  say.emplace("session handoff", sayFor<api::AskHandoffResult>(sayHandoff));
  read.emplace("session create", readFor<api::CreateSessionResult>(saySessionCreate));
  read.emplace("session start", readFor<api::StartSessionResult>(saySessionStart));
  read.emplace("session continue", [](const reader& rd, std::ostream& out, const rec& request,
                                      const result&) {
    out << fmt::format("Session {} carries on: its harness was told it works again.\n",
                       sessionNamed(rd, requestAs<api::ContinueSessionRequest>(request).ID));
  });
  // Entered without readFor, since it takes the result itself: it needs res.at as well as the
  // typed body.
  read.emplace("session shutdown", saySessionShutdown);
  say.emplace("session list", sayFor<api::ListSessionsResult>(saySessionList));
  read.emplace("session messages", readFor<api::ListMessagesResult>(sayMessages));
  read.emplace("session mode", readFor<api::SetSessionModeResult>(saySessionMode));
  read.emplace("session archive",
               saySessionMove("archived; quav session unarchive brings it back"));
  read.emplace("session unarchive", saySessionMove("is unarchived"));
  read.emplace("session place", readFor<api::SetSessionPlaceResult>(sayPlaced));
  read.emplace("session unhold", sayUnheld);
  read.emplace("session interrupt", sayInterrupted);
  read.emplace("session wait", readFor<api::WaitSessionsResult>(saySessionsWaited));
  read.emplace("session seen", readFor<api::MarkSessionSeenResult>(saySeen));
  read.emplace("session fork", readFor<api::ForkSessionResult>(sayForked));
  // Shows the id from the request and does not ask for a title, as the session is already gone
  // from this device.
  read.emplace(
      "session delete", [](const reader&, std::ostream& out, const rec& request, const result&) {
        out << fmt::format(
            "Session {} deleted from this device; its upload takes it off the server, and the "
            "memories learned from it stay\n",
            requestAs<api::DeleteSessionRequest>(request).ID);
      });
}

}  // namespace quav::cli
