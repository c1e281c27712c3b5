// The renderings of hosted agents (made, changed, paused, resumed, deleted here or on the device
// that hosts them, their activity, the agents one may hand work to) and of the inbox.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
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
#include "server/api/model/session.h"

namespace quav::cli {
namespace {

// "1 day", "0 days", "3 days".
std::string plural(int64_t n, std::string_view word) {
  return n == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", n, word);
}

void sayAgent(std::ostream& out, const api::HostedAgentResult& r, std::string_view verb) {
  if (!r.Agent) return;
  const api::HostedAgent& a = *r.Agent;
  out << fmt::format("Agent {} {}; it starts in {} with {} and {}\n", a.Name, verb, a.GetWorkdir(),
                     a.Harness,
                     modeSays(static_cast<int64_t>(a.Mode.value_or(api::AgentMode::ASK))));
  if (!a.GetScope().empty()) {
    std::vector<std::string> entries;
    for (const auto& s : a.GetScope()) {
      if (s == nullptr) continue;
      std::string entry = s->OrgID && !s->OrgID->empty() ? "org:" + *s->OrgID : s->ProjectID;
      if (s->SubjectID && !s->SubjectID->empty()) entry += "/" + *s->SubjectID;
      entries.push_back(std::move(entry));
    }
    out << fmt::format(
        "Its scope: {}; their participants who share a subject with you may hand it work\n",
        fmt::join(entries, ", "));
  } else {
    out << fmt::format(
        "Only you hand it work: give it a scope (quav agent edit {} --scope PROJECT[/SUBJECT]) so "
        "the participants of those subjects you take part in may hand it work too\n",
        a.Name);
  }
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

// A change that either went to the device hosting the agent (one line naming it) or was made
// here.
sayRenderer sayAgentChange(std::string_view elsewhere, std::string_view verb) {
  return [elsewhere = std::string(elsewhere), verb = std::string(verb)](
             std::ostream& out, const rec& request, const result& res) {
    if (!res.hostedOn.empty()) {
      out << fmt::format(fmt::runtime(elsewhere), res.hostedOn) << '\n';
      return;
    }
    sayFor<api::HostedAgentResult>([&](std::ostream& o, const rec&, api::HostedAgentResult& r) {
      sayAgent(o, r, verb);
    })(out, request, res);
  };
}

std::string agentMode(const api::AgentCard& card) {
  if (!card.Mode) return "";
  return enumWords(api::kAgentModeDescription, static_cast<int64_t>(*card.Mode));
}

void agentTable(std::ostream& out, const api::ListAgentsResult& r, const std::string& me) {
  std::vector<std::vector<std::string>> rows{{"AGENT", "WHOSE", "MODE", "DEVICE", "DESCRIPTION"}};
  for (const auto& card : r.GetItems()) {
    if (card == nullptr) continue;
    std::string device = card->ServingDeviceName.value_or("");
    if (!card->ServingDevice && device.empty()) device = "offline";
    if (card->Paused.value_or(false)) device += " (paused)";
    rows.push_back(cells(
        {card->ID, !me.empty() && me == card->Owner ? "yours" : card->Owner + "'s (its scope)",
         agentMode(*card), device, firstLine(card->Description, 50)}));
  }
  writeTable(out, rows);
}

// The signed-in person's user name; empty when the host does not say.
std::string me(const reader& rd) {
  api::GetAccountStatusResult status;
  if (!rd.get("/link/v1/status", {}, &status) || !status.Status) return "";
  return status.Status->GetUsername();
}

void sayAgentList(const reader& rd, std::ostream& out, const api::ListAgentsRequest& rq,
                  const api::ListAgentsResult& r) {
  const std::string who = me(rd);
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
  if (r.Sessions == 0) {
    out << fmt::format("{} had no sessions on this device in the last {}\n", rq.AgentName, days);
    return;
  }
  out << fmt::format("{} had {} on this device in the last {}: {} succeeded, {} failed\n",
                     rq.AgentName, plural(r.Sessions, "session"), days, r.Succeeded, r.Failed);
  const int64_t ended = int64_t{r.Succeeded} + r.Failed;
  if (ended <= 0) {
    out << "None has ended a turn yet; ";
  } else {
    out << fmt::format("Success rate {}%; ", int64_t{r.Succeeded} * 100 / ended);
  }
  if (r.Turns == 0) {
    out << "no turn ended\n";
    return;
  }
  // To the nearest tenth of a second.
  const int64_t tenths = (r.AverageTurnMs + 50) / 100;
  out << fmt::format("{} ended, {} on average\n", plural(r.Turns, "turn"),
                     base::FormatDuration(tenths * 100 * base::kMillisecond));
}

// What an inbox item is about.
std::string inboxWhere(const api::InboxItem& item) {
  for (api::InboxReason reason : item.GetReasons()) {
    if (reason == api::InboxReason::HOOK) return "webhook event";
  }
  if (item.Lifecycle && item.Lifecycle->Object) {
    return item.Lifecycle->Object->Kind + " " + item.Lifecycle->Object->ID;
  }
  if (item.Chat) return "chat";
  if (item.Invitation) return "invitation " + *item.Invitation;
  if (item.FlowRun) {
    return item.FlowNode ? "decide " + *item.FlowNode + " in run " + *item.FlowRun
                         : "failed run " + *item.FlowRun;
  }
  if (item.Device) return "device " + *item.Device;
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
      if (item->Chat && title.empty()) title = "chat with " + item->With.value_or("");
      if (item->Session && (title.empty() || title == *item->Session)) {
        title = "an untitled session";
      }
      std::string what = firstLine(title, 48);
      if (item->Events.value_or(0) >= 2) what += fmt::format(" ({} events)", *item->Events);
      std::vector<std::string> why;
      for (api::InboxReason reason : item->GetReasons()) {
        if (std::string_view words = inboxReasonWords(reason); !words.empty()) {
          why.emplace_back(words);
        }
      }
      std::string whyText = fmt::format("{}", fmt::join(why, ", "));
      std::string by = item->LastActor;
      if (item->Lifecycle) {
        if (!item->Lifecycle->GetMore().empty()) {
          what = fmt::format("{} (and {} more)", firstLine(item->Title, 40),
                             item->Lifecycle->GetMore().size());
        }
        whyText = lifecycleWhy(*item->Lifecycle);
        by = lifecycleBy(*item->Lifecycle);
      }
      std::string state = enumWords(api::kInboxStateDescription, static_cast<int64_t>(item->State));
      if (item->State == api::InboxState::SNOOZED && item->SnoozedUntil) {
        state = "snoozed until " + localTime(*item->SnoozedUntil);
      }
      rows.push_back(cells(
          {what, inboxWhere(*item), whyText, state, by, localTime(item->UpdatedAt), item->ID}));
    }
    writeTable(out, rows);
  }
  if (r.Unread == 1) {
    out << "1 unread\n";
  } else if (r.Unread > 1) {
    out << fmt::format("{} unread\n", r.Unread);
  }
  if (r.Page && r.Page->NextCursor) {
    out << fmt::format("More: quav inbox list --cursor {}\n", *r.Page->NextCursor);
  }
}

// The harnesses as the generic table shows them, then why each that cannot run cannot: the table
// has no room for the reason its JSON carries.
void sayHarnesses(std::ostream& out, const rec&, api::ListHarnessesResult& r) {
  printHuman(out, r);
  for (const auto& h : r.GetItems()) {
    if (h == nullptr || h->Availability == api::Availability::AVAILABLE) continue;
    if (h->GetReason().empty()) continue;
    out << fmt::format("{} is unavailable: {}\n", h->Name, printable(h->GetReason()));
  }
}

}  // namespace

void addAgentRenderers(sayerTable& say, readerTable& read) {
  say.emplace("harness list", sayFor<api::ListHarnessesResult>(sayHarnesses));
  say.emplace("agent create", sayFor<api::HostedAgentResult>(
                                  [](std::ostream& out, const rec&, api::HostedAgentResult& r) {
                                    sayAgent(out, r, "created on this device");
                                  }));
  say.emplace("agent edit", sayAgentChange("Hosted on {}: your changes are delivered to that "
                                           "device and take effect when it is online.",
                                           "changed"));
  say.emplace("agent pause", sayAgentChange("Hosted on {}: the pause is delivered to that device "
                                            "and takes effect when it is online.",
                                            "paused"));
  say.emplace("agent resume", sayAgentChange("Hosted on {}: the resume is delivered to that "
                                             "device and takes effect when it is online.",
                                             "resumed"));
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
    if (name.empty()) {
      out << "Agent deleted; its sessions stay on this device.\n";
    } else {
      out << fmt::format("Agent {} deleted; its sessions stay on this device\n", name);
    }
  });
  say.emplace("agent activity",
              sayFor<api::GetAgentActivityResult>(
                  [](std::ostream& out, const rec& request, api::GetAgentActivityResult& r) {
                    sayAgentActivity(out, requestAs<api::GetAgentActivityRequest>(request), r);
                  }));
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
