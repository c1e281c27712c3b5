// The renderings of hosted agents (made, viewed, changed, paused, resumed, deleted here or on the
// device that hosts them, their activity, the agents one may hand work to), of the harnesses, of
// the secretary, of the plugins offered and of the inbox.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/duration.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/plugin.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"

namespace quav::cli {
namespace {

// "1 day", "0 days", "3 days".
std::string plural(int64_t n, std::string_view word) {
  // Only exactly 1 takes the singular; 0 and negative counts get the "s". The plural is always
  // word plus "s", so a word with another plural needs a helper that is given both forms, as
  // saySecretary does with counted.
  return n == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", n, word);
}

// Whether the host says it is signed out; false when it does not say.
bool signedOut(const reader& rd) {
  // A failed request, or an answer without a Status, gives false, so callers then word the agent
  // as for a signed-in person. Each call is a fresh request to the host.
  api::GetAccountStatusResult status;
  return rd.get("/link/v1/status", {}, &status) && status.Status && !status.Status->SignedIn;
}

// The agent's scope as --scope takes it, its entries joined by ", "; empty for none.
std::string scopeWords(const api::HostedAgent& a) {
  std::vector<std::string> entries;
  for (const auto& s : a.GetScope()) {
    // Null entries are passed over, so a list holding nothing but nulls reads as no scope at all.
    if (s == nullptr) continue;
    // A non-empty OrgID wins over ProjectID, and the subject is added to either. OrgID "acme" with
    // SubjectID "s1" gives "org:acme/s1"; ProjectID "p1" alone gives "p1".
    std::string entry = s->OrgID && !s->OrgID->empty() ? "org:" + *s->OrgID : s->ProjectID;
    if (s->SubjectID && !s->SubjectID->empty()) entry += "/" + *s->SubjectID;
    entries.push_back(std::move(entry));
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

// What an agent is to the account, worded for a person who is signed out: the scope it holds
// and the server's listing mean nothing until they sign in.
void signedOutAgent(std::ostream& out, const api::HostedAgent& a) {
  // Listed and Problem are left out in both branches here; accountLines is the one that reports
  // them. An empty scope string picks the wording that offers a scope as a next step.
  if (const std::string scope = scopeWords(a); !scope.empty()) {
    out << fmt::format(
        "Signed out, you hand it work on this device; its scope, {}, lets others hand it work "
        "once you sign in (quav auth login) and the account lists it\n",
        scope);
    return;
  }
  out << "Signed out, you hand it work on this device; once you sign in (quav auth login) the "
         "account lists it, and a scope lets others hand it work too\n";
}

// What the account makes of the agent: who may hand it work, and whether the server lists it.
void accountLines(std::ostream& out, const api::HostedAgent& a) {
  // Two independent parts follow, the scope and then the listing, so this writes exactly two lines
  // whatever the agent holds.
  if (const std::string scope = scopeWords(a); !scope.empty()) {
    out << fmt::format(
        "Its scope: {}; their participants who share a subject with you may hand it work\n", scope);
  } else {
    out << fmt::format(
        "Only you hand it work: give it a scope (quav agent edit {} --scope PROJECT[/SUBJECT]) so "
        "the participants of those subjects you take part in may hand it work too\n",
        a.Name);
  }
  // Listed is tested first, so a Problem that comes along with a listed agent is not shown.
  // Without either, the line points to agent view, which runs this same function on the agent's
  // state at that time.
  if (a.Listed) {
    out << "The server lists it: you, and those its scope allows, can hand it a session now\n";
  } else if (a.Problem && !a.Problem->empty()) {
    out << "The server does not list it yet: " << printable(*a.Problem) << '\n';
  } else {
    out << fmt::format(
        "The server does not list it yet: this host offers it while signed in; quav agent view "
        "{} says when it is listed\n",
        a.Name);
  }
}

void sayAgent(std::ostream& out, const api::HostedAgentResult& r, std::string_view verb,
              bool signed_out = false) {
  // A result without an agent writes nothing, not even the verb.
  if (!r.Agent) return;
  const api::HostedAgent& a = *r.Agent;
  // The verb lands right after the name, so it must read on from there: "created on this device"
  // gives "Agent a created on this device; it starts in ...". An unset Mode is worded as ASK.
  out << fmt::format("Agent {} {}; it starts in {} with {} and {}\n", a.Name, verb, a.GetWorkdir(),
                     a.Harness,
                     modeSays(static_cast<int64_t>(a.Mode.value_or(api::AgentMode::ASK))));
  if (signed_out) {
    signedOutAgent(out, a);
  } else {
    accountLines(out, a);
  }
}

// A change that either went to the device hosting the agent (one line naming it) or was made
// here, worded as a create is for a person signed out.
readRenderer sayAgentChange(std::string_view elsewhere, std::string_view verb) {
  // Both texts are copied into the closure, because the renderer is kept in a table and called
  // long after the views passed in may have gone.
  return [elsewhere = std::string(elsewhere), verb = std::string(verb)](
             const reader& rd, std::ostream& out, const rec& request, const result& res) {
    // A non-empty hostedOn means the change went to another device. The result body is then not
    // read and no account status is asked for; the one line is all there is.
    if (!res.hostedOn.empty()) {
      // The text is known only at run time, so fmt cannot check it while compiling. It may hold
      // plain {} for the device name once; a placeholder without an argument throws when the line
      // is rendered.
      out << fmt::format(fmt::runtime(elsewhere), res.hostedOn) << '\n';
      return;
    }
    // readFor makes a renderer that is handed the result as a HostedAgentResult, and it is called
    // on the spot. That is why the inner lambda may capture verb by reference.
    readFor<api::HostedAgentResult>(
        [&](const reader& r, std::ostream& o, const rec&, api::HostedAgentResult& changed) {
          sayAgent(o, changed, verb, signedOut(r));
        })(rd, out, request, res);
  };
}

std::string agentMode(const api::AgentCard& card) {
  // An unset mode leaves the cell blank here, while sayAgent and sayAgentView word it as ASK.
  if (!card.Mode) return "";
  return modeName(static_cast<int64_t>(*card.Mode));
}

void agentTable(std::ostream& out, const api::ListAgentsResult& r, const std::string& me) {
  std::vector<std::vector<std::string>> rows{{"AGENT", "WHOSE", "MODE", "DEVICE", "DESCRIPTION"}};
  for (const auto& card : r.GetItems()) {
    if (card == nullptr) continue;
    std::string device = card->ServingDeviceName.value_or("");
    // "offline" needs both the device and its name to be missing. A serving device without a name
    // leaves the cell blank, so the two cases stay apart.
    if (!card->ServingDevice && device.empty()) device = "offline";
    // Added last, so it joins whatever stands there: "laptop (paused)", or "offline (paused)".
    if (card->Paused.value_or(false)) device += " (paused)";
    // When the user name is not known, me is empty and no row says "yours"; the person's own
    // agents then show their owner's name like the others. The test for empty also keeps a card
    // with an empty Owner from matching.
    rows.push_back(cells(
        {card->ID, !me.empty() && me == card->Owner ? "yours" : card->Owner + "'s (its scope)",
         agentMode(*card), device, firstLine(card->Description, 50)}));
  }
  writeTable(out, rows);
}

// The signed-in person's user name; empty when the host does not say.
std::string me(const reader& rd) {
  api::GetAccountStatusResult status;
  // Either failure gives the empty name, which agentTable takes as "not known" and not as a user.
  if (!rd.get("/link/v1/status", {}, &status) || !status.Status) return "";
  return status.Status->GetUsername();
}

void sayAgentList(const reader& rd, std::ostream& out, const api::ListAgentsRequest& rq,
                  const api::ListAgentsResult& r) {
  const std::string who = me(rd);
  // A list asked for one subject gets its own empty message and, after the table, the command that
  // hands over a session, since only then is there a subject ID to put into it.
  if (rq.Subject && !rq.Subject->empty()) {
    if (r.GetItems().empty()) {
      out << "No agent you may hand a session in this subject: yours, or a participant's whose "
             "scope holds it\n";
      return;
    }
    agentTable(out, r, who);
    out << fmt::format(
        "Hand one a session: quav op send --kind create --subject-id {} --agent OWNER:NAME\n",
        *rq.Subject);
    return;
  }
  if (r.GetItems().empty()) {
    out << "No agents you may hand work to: yours, or those whose scope holds a subject you "
           "share\n";
    return;
  }
  agentTable(out, r, who);
}

void sayAgentActivity(std::ostream& out, const api::GetAgentActivityRequest& rq,
                      const api::GetAgentActivityResult& r) {
  const std::string days = plural(r.Days, "day");
  // With no sessions there is nothing to rate or average, so one line ends it.
  if (r.Sessions == 0) {
    out << fmt::format("{} had no sessions on this device in the last {}\n", rq.AgentName, days);
    return;
  }
  out << fmt::format("{} had {} on this device in the last {}: {} succeeded, {} failed\n",
                     rq.AgentName, plural(r.Sessions, "session"), days, r.Succeeded, r.Failed);
  // Widened before adding, so the sum is not limited to the width of the counters. Sessions that
  // have neither succeeded nor failed are not in it, so it can be smaller than Sessions.
  const int64_t ended = int64_t{r.Succeeded} + r.Failed;
  // Guards the division below. Both branches end in "; " without a line break, because the clause
  // on turns finishes the line.
  if (ended <= 0) {
    out << "None has ended a turn yet; ";
  } else {
    // Multiplied before dividing, as integer division would otherwise give 0 for all but a full
    // score. The result is cut, not rounded: 2 succeeded and 1 failed give 200 / 3 = 66%.
    out << fmt::format("Success rate {}%; ", int64_t{r.Succeeded} * 100 / ended);
  }
  // Returns before the average, which says nothing when no turn has ended.
  if (r.Turns == 0) {
    out << "no turn ended\n";
    return;
  }
  // To the nearest tenth of a second.
  const int64_t tenths = (r.AverageTurnMs + 50) / 100;
  // tenths counts units of 100 ms, so it is multiplied back before the duration is made. An
  // average of 1250 ms becomes 1300 / 100 = 13 tenths and is shown from 1300 ms; 1249 ms becomes
  // 12 tenths, 1200 ms.
  out << fmt::format("{} ended, {} on average\n", plural(r.Turns, "turn"),
                     base::FormatDuration(tenths * 100 * base::kMillisecond));
}

// What an inbox item is about.
std::string inboxWhere(const api::InboxItem& item) {
  // The first match decides, so the order is the ranking: a HOOK reason comes before every field
  // of the item, then the lifecycle object, the chat, the invitation, the flow run and the device.
  for (api::InboxReason reason : item.GetReasons()) {
    if (reason == api::InboxReason::HOOK) return "webhook event";
  }
  if (item.Lifecycle && item.Lifecycle->Object) {
    return item.Lifecycle->Object->Kind + " " + item.Lifecycle->Object->ID;
  }
  if (item.Chat) return "chat";
  if (item.Invitation) return "invitation " + *item.Invitation;
  // A FlowNode means a step waits for a decision; a run without one is worded as failed. For run
  // r1 that is "decide n1 in run r1" or "failed run r1".
  if (item.FlowRun) {
    return item.FlowNode ? "decide " + *item.FlowNode + " in run " + *item.FlowRun
                         : "failed run " + *item.FlowRun;
  }
  if (item.Device) return "device " + *item.Device;
  // An item with none of these gets a blank cell.
  return "";
}

void sayInbox(std::ostream& out, const api::ListInboxResult& r) {
  if (r.GetItems().empty()) {
    out << "Nothing in your inbox\n";
  } else {
    std::vector<std::vector<std::string>> rows{
        {"WHAT", "ABOUT", "WHY", "STATE", "BY", "CHANGED", "ID"}};
    for (const auto& item : r.GetItems()) {
      if (item == nullptr) continue;
      std::string title = item->Title;
      // The chat title must be filled in before the session test. An untitled item with both a
      // chat and a session then keeps "chat with ..." instead of being called an untitled session.
      if (item->Chat && title.empty()) title = "chat with " + item->With.value_or("");
      // A title equal to the session's own ID tells a person nothing, so it counts as no title.
      if (item->Session && (title.empty() || title == *item->Session)) {
        title = "an untitled session";
      }
      std::string what = firstLine(title, 48);
      // The count is added after the title has gone through firstLine, so it does not use up the
      // 48 allowed there. A single event, or an unset count, adds nothing.
      if (item->Events.value_or(0) >= 2) what += fmt::format(" ({} events)", *item->Events);
      std::vector<std::string> why;
      for (api::InboxReason reason : item->GetReasons()) {
        // A reason without words is left out, so the joined text has no empty entry between
        // commas.
        if (std::string_view words = inboxReasonWords(reason); !words.empty()) {
          why.emplace_back(words);
        }
      }
      std::string whyText = fmt::format("{}", fmt::join(why, ", "));
      std::string by = item->LastActor;
      // For a lifecycle item, the reason and actor worked out above are replaced by the
      // lifecycle's own.
      if (item->Lifecycle) {
        if (!item->Lifecycle->GetMore().empty()) {
          // Replaces the whole WHAT text, including any event count. The item's title stands for
          // the first object and the number counts only the others: three in GetMore give "T (and
          // 3 more)". The title gets 40 here, not 48, which leaves room for the suffix.
          what = fmt::format("{} (and {} more)", firstLine(item->Title, 40),
                             item->Lifecycle->GetMore().size());
        }
        whyText = lifecycleWhy(*item->Lifecycle);
        by = lifecycleBy(*item->Lifecycle);
      }
      std::string state = enumWords(api::kInboxStateDescription, static_cast<int64_t>(item->State));
      // A snoozed item without an end time keeps the plain state words from the line above.
      if (item->State == api::InboxState::SNOOZED && item->SnoozedUntil) {
        state = "snoozed until " + localTime(*item->SnoozedUntil);
      }
      rows.push_back(cells(
          {what, inboxWhere(*item), whyText, state, by, localTime(item->UpdatedAt), item->ID}));
    }
    writeTable(out, rows);
  }
  // Stands outside the branches above, so the unread count and the next page are told even when no
  // items came back. A count of zero writes nothing.
  if (r.Unread == 1) {
    out << "1 unread\n";
  } else if (r.Unread > 1) {
    out << fmt::format("{} unread\n", r.Unread);
  }
  if (r.Page && r.Page->NextCursor) {
    out << fmt::format("More: quav inbox list --cursor {}\n", *r.Page->NextCursor);
  }
}

// One hosted agent as this device keeps it: how it starts, what it is for, and what the account
// makes of it.
void sayAgentView(const reader& rd, std::ostream& out, const rec&, api::HostedAgentResult& r) {
  // As in sayAgent, a result without an agent writes nothing, and the host is not asked for the
  // account status.
  if (!r.Agent) return;
  const api::HostedAgent& a = *r.Agent;
  out << fmt::format("Agent {} of this device; it starts in {} with {} and {}\n", a.Name,
                     a.GetWorkdir(), a.Harness,
                     modeSays(static_cast<int64_t>(a.Mode.value_or(api::AgentMode::ASK))));
  if (!a.Description.empty()) out << "  for:          " << firstLine(a.Description, 200) << '\n';
  // Only choices that are set are collected, so the "runs with" line is missing altogether when
  // the agent leaves model, effort and profile open.
  std::vector<std::string> choices;
  if (!a.GetModel().empty()) choices.push_back("model " + printable(a.GetModel()));
  if (!a.GetEffort().empty()) choices.push_back("effort " + printable(a.GetEffort()));
  if (!a.GetProfile().empty()) choices.push_back("profile " + printable(a.GetProfile()));
  if (!choices.empty()) out << fmt::format("  runs with:    {}\n", fmt::join(choices, ", "));
  if (a.Paused) {
    out << fmt::format("  paused:       it takes no new work (quav agent resume {})\n", a.Name);
  }
  // The same choice of wording as in sayAgent, so viewing an agent and creating it tell the
  // account side in the same words.
  if (signedOut(rd)) {
    signedOutAgent(out, a);
  } else {
    accountLines(out, a);
  }
}

// What a harness can do, as a person would say it; empty for a capability that is the host's
// own business.
std::string_view capabilityWords(std::string_view capability) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"structured_supported", "runs without a terminal, so it can be the secretary"},
      {"resume", "resumes its conversations"},
      {"messages", "takes messages"},
      {"held_requests", "holds its questions for you"},
      {"model", "lets you choose its model"},
      {"interrupt", "can be interrupted"},
      {"compact", "compacts its context"},
      {"compact_instructions", "compacts as you ask"},
      {"live_settings", "changes model and effort while it runs"},
      {"live_mode", "changes approval mode while it runs"},
      {"mode_kept", "keeps its approval mode across starts"},
      {"goal", "works to goals"},
      {"commands", "has slash commands"},
      {"fork", "forks conversations"},
  };
  // Compares whole names, so "compact" and "compact_instructions" do not get in each other's way,
  // whatever the order of the table.
  for (const auto& [name, words] : kWords) {
    if (name == capability) return words;
  }
  // A capability missing from the table is shown under its own name; only "structured" is hidden.
  // The view returned for an unlisted name points into the caller's string, which must outlive it.
  return capability == "structured" ? std::string_view() : capability;
}

// The widest a line of what a harness can do is written, before the next part goes on a line of
// its own.
constexpr int64_t kCanWidth = 100;

// What a harness can do, after its name: its capabilities in words joined by "; ", on as many
// lines as keep each within kCanWidth, the later ones indented by two blanks. Empty when it has
// none worth saying.
std::string capabilitiesWords(std::string_view name, const std::vector<std::string>& capabilities) {
  // text holds the finished lines and line the one being filled. any turns true once a capability
  // with words has been written, and it also decides between " " and "; " before a part.
  std::string text;
  std::string line = fmt::format("{}:", name);
  bool any = false;
  for (const std::string& c : capabilities) {
    const std::string_view w = capabilityWords(c);
    if (w.empty()) continue;
    const std::string part = fmt::format("{}{}", any ? "; " : " ", w);
    // A part goes on a new line only when the sum passes 100: a line of 90 takes a part of 10, but
    // not one of 11. Testing any keeps the first part beside the name, however long it is.
    if (any && textWidth(line) + textWidth(part) > kCanWidth) {
      text += line + ";\n";
      // Uses w and not part, because part starts with "; " and the semicolon has already closed
      // the line before.
      line = fmt::format("  {}", w);
    } else {
      line += part;
    }
    any = true;
  }
  // Without any words the bare "name:" is dropped, so the caller can write the result as it is.
  return any ? text + line + "\n" : "";
}

// Each harness on a line of its own with whether it runs here and its modes, then what it can
// do; why each that cannot run cannot.
void sayHarnesses(std::ostream& out, const rec&, api::ListHarnessesResult& r) {
  if (r.GetItems().empty()) {
    out << "No harnesses: session.harnesses names the agent programs this host runs\n";
    return;
  }
  std::vector<std::vector<std::string>> rows{{"NAME", "ADAPTER", "AVAILABILITY", "MODES"}};
  for (const auto& h : r.GetItems()) {
    if (h == nullptr) continue;
    std::vector<std::string> modes;
    // As --mode takes them.
    for (api::AgentMode m : h->GetModes()) modes.push_back(modeName(static_cast<int64_t>(m)));
    rows.push_back(
        cells({h->Name + (h->IsDefault ? " (default)" : ""), h->Adapter,
               enumWords(api::kAvailabilityDescription, static_cast<int64_t>(h->Availability)),
               fmt::format("{}", fmt::join(modes, ", "))}));
  }
  writeTable(out, rows);
  // A second pass over the same items, so that these lines stand together below the finished
  // table.
  for (const auto& h : r.GetItems()) {
    if (h == nullptr) continue;
    // A harness that cannot run shows its reason in place of its capabilities; without a reason,
    // the table row is all it gets.
    if (h->Availability != api::Availability::AVAILABLE) {
      if (!h->GetReason().empty()) {
        out << fmt::format("{} is unavailable: {}\n", h->Name, printable(h->GetReason()));
      }
      continue;
    }
    out << capabilitiesWords(h->Name, h->GetCapabilities());
  }
}

// A detail line, its value in the seventeenth column.
void detail(std::ostream& out, std::string_view label, std::string_view value) {
  // The colon is joined to the label first, so that it is padded along with it: two blanks plus 14
  // make 16 columns. A label of 14 or more characters would push its value out of line or run into
  // it.
  out << fmt::format("  {:<14}{}\n", fmt::format("{}:", label), value);
}

// What the secretary does without asking, by secretary.allow.
std::string allowWords(std::string_view allow) {
  if (allow == "read") {
    return "it reads, and handles what is handed to it and its drafts; it asks you the rest";
  }
  if (allow == "local") return "it also starts, messages and archives sessions on this device";
  if (allow == "all") return "it does all its tools do";
  // A setting not known here is shown as it stands, so a new value still tells the reader
  // something.
  return printable(allow);
}

// The secretary in a few lines: where it runs and on what, then what it may do, what it holds and
// when it moves to a fresh session.
void saySecretary(std::ostream& out, const api::Secretary& s) {
  // Both pointers only borrow from s. A session that is not null implies a summary that is not
  // null, which the use of summary->Runtime further down relies on.
  const api::SessionSummary* summary = s.Session.get();
  const api::Session* session = summary != nullptr ? summary->Session.get() : nullptr;
  const std::string harness = s.GetHarness().empty() ? "its harness" : printable(s.GetHarness());
  // OFF and UNAVAILABLE return, as no details follow for them. The other states, an unknown one
  // included, go on to the detail lines.
  switch (s.State) {
    case api::SecretaryState::READY:
      out << fmt::format("The secretary is ready on this device, on {}\n", harness);
      break;
    case api::SecretaryState::OFF:
      out << "The secretary is off on this device: quav config set secretary.enabled true turns "
             "it on\n";
      return;
    case api::SecretaryState::UNAVAILABLE:
      out << "The secretary cannot run on this device"
          << (s.GetReason().empty() ? std::string() : ": " + printable(s.GetReason())) << '\n';
      return;
    case api::SecretaryState::ELSEWHERE:
      // HostOnline has three outcomes: online, offline, or unset, where the sentence ends without
      // claiming either.
      out << fmt::format("The secretary runs on another of your devices{}\n",
                         s.HostOnline ? (*s.HostOnline ? ", online now" : ", offline now") : "");
      break;
    case api::SecretaryState::CLAIMING:
      out << "The secretary is moving to this device\n";
      break;
    default:
      out << "The secretary's state is not known\n";
  }
  // UNAVAILABLE has already put its reason into its own sentence and returned, so it does not
  // appear twice. For ELSEWHERE a reason is left unsaid.
  if (!s.GetReason().empty() && s.State != api::SecretaryState::ELSEWHERE) {
    detail(out, "it stopped", printable(s.GetReason()));
  }
  if (session != nullptr) {
    detail(out, "its session",
           fmt::format("{} ({}): quav session messages {} reads it", session->ID,
                       runWords(summary->Runtime.get()), session->ID));
  }
  detail(out, "on its own", allowWords(s.Allow) + " (secretary.allow)");
  detail(out, "its tools",
         fmt::format("{}; quav secretary status --json names them", s.GetTools().size()));
  // Empty groups are skipped, and the line goes with them when all three are empty. Two things
  // handed over and one session followed read "2 things handed to it, follows 1 session".
  std::vector<std::string> holds;
  if (!s.GetHanded().empty()) {
    holds.push_back(counted(static_cast<int64_t>(s.GetHanded().size()), "thing handed to it",
                            "things handed to it"));
  }
  if (!s.GetFollowed().empty()) {
    holds.push_back("follows " +
                    counted(static_cast<int64_t>(s.GetFollowed().size()), "session", "sessions"));
  }
  if (!s.GetDrafts().empty()) {
    holds.push_back(
        counted(static_cast<int64_t>(s.GetDrafts().size()), "reply draft", "reply drafts"));
  }
  if (!holds.empty()) detail(out, "it holds", fmt::format("{}", fmt::join(holds, ", ")));
  // This device wins over a named inbox host, so at most one inbox line is written; with neither,
  // there is none.
  if (s.ThisInboxHost) {
    detail(out, "inbox", "this device works the account's inbox");
  } else if (!s.GetInboxHost().empty()) {
    detail(out, "inbox", "device " + s.GetInboxHost() + " works the account's inbox");
  }
  std::vector<std::string> when;
  if (!s.GetLastTurnAt().empty()) when.push_back("its last turn " + localTime(s.GetLastTurnAt()));
  // The idle time is compared as text: an empty value or exactly "0s" leaves the clause out.
  if (!s.GetRotateIdle().empty() && s.GetRotateIdle() != "0s") {
    when.push_back("a fresh session after " + s.GetRotateIdle() + " idle");
  }
  if (!when.empty()) detail(out, "turns", fmt::format("{}", fmt::join(when, "; ")));
}

// What the plugin index offers, and how one is installed.
void sayOffered(std::ostream& out, const api::ListOfferedPluginsResult& r) {
  // No index set and an index without plugins are told apart, because only the first is mended by
  // the config command.
  if (r.Index.empty()) {
    out << "No plugin index is set: quav config set plugin.index ADDRESS names one\n";
    return;
  }
  if (r.GetItems().empty()) {
    out << fmt::format("The plugin index {} offers no plugins\n", printable(r.Index));
    return;
  }
  std::vector<std::vector<std::string>> rows{{"PLUGIN", "VERSION", "HERE", "WHAT IT DOES"}};
  for (const auto& o : r.GetItems()) {
    if (o == nullptr || o->Manifest == nullptr) continue;
    const api::PluginManifest& m = *o->Manifest;
    // Later tests overrule earlier ones: an installed version replaces the whole text, with any
    // reason for not being installable. The reason is added only when the plugin is not available.
    std::string here = o->Available ? "can install" : "cannot install";
    if (!o->Available && o->Reason && !o->Reason->empty()) here += ": " + *o->Reason;
    if (o->Installed && !o->Installed->empty()) here = *o->Installed + " installed";
    rows.push_back(cells({m.Name, m.GetVersion(), here, firstLine(m.GetSummaryEn(), 50)}));
  }
  writeTable(out, rows);
  out << fmt::format("Install one: quav plugin install --offered PLUGIN (from {})\n",
                     printable(r.Index));
}

}  // namespace

// Keys are the command's words. Renderers in say get the output, the request and the result; those
// in read also get a reader, which they need to ask the host for the account status. A renderer
// that starts to need that has to move to read.
void addAgentRenderers(sayerTable& say, readerTable& read) {
  say.emplace("plugin offered", sayFor<api::ListOfferedPluginsResult>(
                                    [](std::ostream& out, const rec&,
                                       api::ListOfferedPluginsResult& r) { sayOffered(out, r); }));
  say.emplace("secretary status", sayFor<api::GetSecretaryResult>([](std::ostream& out, const rec&,
                                                                     api::GetSecretaryResult& r) {
                if (r.Secretary) saySecretary(out, *r.Secretary);
              }));
  say.emplace("secretary open", sayFor<api::OpenSecretaryResult>(
                                    [](std::ostream& out, const rec&, api::OpenSecretaryResult& r) {
                                      if (r.Secretary) saySecretary(out, *r.Secretary);
                                    }));
  say.emplace("secretary rotate",
              sayFor<api::RotateSecretaryResult>(
                  [](std::ostream& out, const rec&, api::RotateSecretaryResult& r) {
                    // The handoff comes before the status, and is written even when no secretary
                    // comes with the result.
                    if (!r.Handoff.empty())
                      out << "Handed over: " << firstLine(r.Handoff, 200) << '\n';
                    if (r.Secretary) saySecretary(out, *r.Secretary);
                  }));
  say.emplace("secretary wait",
              sayFor<api::WaitSecretaryResult>(
                  [](std::ostream& out, const rec& request, api::WaitSecretaryResult& r) {
                    // The request is needed as well as the result, since a change shows only by
                    // comparing the mark waited past with the one that came back.
                    const auto& rq = requestAs<api::WaitSecretaryRequest>(request);
                    // Without a mark to wait past, the answer is the mark as it stands.
                    if (!rq.After) {
                      out << "quav secretary status says how the secretary stands\n";
                    } else if (*rq.After == r.Mark) {
                      // An equal mark means the wait ended without a change: --after 7 answered
                      // with mark 7.
                      out << "The secretary did not change meanwhile\n";
                    } else {
                      out << "The secretary changed: quav secretary status says how it stands\n";
                    }
                    // Written in all three cases, so the reader can always go on waiting from the
                    // latest mark without missing a change in between.
                    out << fmt::format("Its next change: quav secretary wait --after {}\n", r.Mark);
                  }));
  say.emplace("harness list", sayFor<api::ListHarnessesResult>(sayHarnesses));
  read.emplace("agent create",
               readFor<api::HostedAgentResult>(
                   [](const reader& rd, std::ostream& out, const rec&, api::HostedAgentResult& r) {
                     sayAgent(out, r, "created on this device", signedOut(rd));
                   }));
  read.emplace("agent view", readFor<api::HostedAgentResult>(sayAgentView));
  // The {} stays in the text until rendering, when sayAgentChange fills in the hosting device. The
  // second text is the verb for a change made here.
  read.emplace("agent edit", sayAgentChange("Hosted on {}: your changes are delivered to that "
                                            "device and take effect when it is online.",
                                            "changed"));
  read.emplace("agent pause", sayAgentChange("Hosted on {}: the pause is delivered to that device "
                                             "and takes effect when it is online.",
                                             "paused"));
  read.emplace("agent resume", sayAgentChange("Hosted on {}: the resume is delivered to that "
                                              "device and takes effect when it is online.",
                                              "resumed"));
  // Written against the raw result, without readFor: the device comes from hostedOn and the name
  // from the request, so no body has to be read.
  read.emplace("agent delete", [](const reader&, std::ostream& out, const rec& request,
                                  const result& res) {
    if (!res.hostedOn.empty()) {
      out << fmt::format(
          "Hosted on {}: the agent goes when that device takes the delivery, or went already if "
          "that device is revoked; its sessions stay on that device.\n",
          res.hostedOn);
      return;
    }
    const std::string& name = requestAs<api::DeleteAgentRequest>(request).Name;
    // A request without a name still gets a full sentence instead of a gap where the name would
    // be.
    if (name.empty()) {
      out << "Agent deleted; its sessions stay on this device.\n";
    } else {
      out << fmt::format("Agent {} deleted; its sessions stay on this device\n", name);
    }
  });
  // The request goes along because the agent's name in the text is taken from it, not from the
  // result.
  say.emplace("agent activity",
              sayFor<api::GetAgentActivityResult>(
                  [](std::ostream& out, const rec& request, api::GetAgentActivityResult& r) {
                    sayAgentActivity(out, requestAs<api::GetAgentActivityRequest>(request), r);
                  }));
  // Registered in read because the WHOSE column needs the signed-in user's name, and the request
  // tells whether one subject was asked for.
  read.emplace("agent list",
               readFor<api::ListAgentsResult>([](const reader& rd, std::ostream& out,
                                                 const rec& request, api::ListAgentsResult& r) {
                 sayAgentList(rd, out, requestAs<api::ListAgentsRequest>(request), r);
               }));
  say.emplace("inbox list",
              sayFor<api::ListInboxResult>([](std::ostream& out, const rec&,
                                              api::ListInboxResult& r) { sayInbox(out, r); }));
}

}  // namespace quav::cli
