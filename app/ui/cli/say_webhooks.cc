// The renderings of a project's webhooks (the list, one webhook with its rules, its recent
// deliveries), of the requests to connect a GitHub installation to an organization and of the
// decision on one.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/render.h"
#include "app/ui/cli/words.h"
#include "base/quote.h"
#include "server/api/model/common.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

// An empty name becomes a visible "<UNSET>", so that a direction or state without a name does not
// leave a gap in a line or a column.
std::string enumWords(std::string_view name) {
  return name.empty() ? std::string("<UNSET>") : std::string(name);
}

// A list as %v words it: its texts between square brackets, separated by blanks.
std::string listWords(const std::vector<std::string>& items) {
  // {"a", "b"} gives "[a b]" and no texts give "[]". A text that itself holds a blank looks like
  // two here; quotedList keeps such texts apart.
  std::vector<std::string> each;
  for (const std::string& s : items) each.push_back(printable(s));
  return fmt::format("[{}]", fmt::join(each, " "));
}
// The same with every text quoted.
std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> each;
  for (const std::string& s : items) each.push_back(base::Quote(s));
  return fmt::format("[{}]", fmt::join(each, " "));
}

const char* truth(bool b) { return b ? "true" : "false"; }

// Prints the webhook from the outside in: heading, source, reception path, credentials, then the
// rules with the logins each one names. Null entries in the lists are skipped.
void sayWebhook(std::ostream& out, const api::Webhook& h) {
  out << fmt::format("{} ({})\n{} {} \u00b7 {} \u00b7 Project {} \u00b7 version {}\n",
                     printable(h.Name), h.ID, enumWords(api::String(h.Direction)),
                     printable(h.Kind), enumWords(api::String(h.State)), h.ScopeID, h.Version);
  // A source other than these two prints no line at all.
  if (h.GetSource() == "app") out << "Source: GitHub App (no address, no credential)\n";
  if (h.GetSource() == "manual") out << "Source: manual (own address and credential)\n";
  if (h.InboundPath) out << "Reception: " << printable(*h.InboundPath) << '\n';
  for (const auto& c : h.GetCredentials()) {
    if (c == nullptr) continue;
    // Tells that a slot is filled, its generation and when it changed, but not the value itself.
    out << fmt::format("{} slot {} configured ({}); value is write-only\n", printable(c->Role),
                       c->Generation, c->UpdatedAt);
  }
  // The subscriptions are joined as they come, without printable, unlike the names and lists of
  // the rules below.
  out << fmt::format("{} rules (including disabled), subscriptions: {}\n", h.GetRules().size(),
                     fmt::join(h.GetSubscriptions(), ", "));
  for (const auto& r : h.GetRules()) {
    if (r == nullptr) continue;
    // One line of key=value pairs for a rule, disabled ones included. An empty bot is shown as
    // "default", and the two optional flags at the end read false when unset. Accounts and groups
    // are listed bare, events and repositories quoted.
    out << fmt::format(
        "rule {}: enabled={} event={} repository={} accounts={} groups={} bot={} "
        "named_logins={} subject_participants={} more_events={} more_repositories={} "
        "people_involved={} include_actor={}\n",
        r->ID, truth(r->Enabled), base::Quote(r->Event), base::Quote(r->Repository),
        listWords(r->GetAccounts()), listWords(r->GetGroups()),
        r->GetBot().empty() ? std::string("default") : printable(r->GetBot()),
        truth(r->NamedLogins), truth(r->SubjectParticipants), quotedList(r->GetMoreEvents()),
        quotedList(r->GetMoreRepositories()), truth(r->PeopleInvolved.value_or(false)),
        truth(r->IncludeActor.value_or(false)));
    // Indented by two blanks, so the logins read as part of the rule line just above them.
    for (const auto& n : r->GetNamed()) {
      if (n == nullptr) continue;
      out << fmt::format("  names {} (GitHub id {})\n", printable(n->Login),
                         n->ExternalID.value_or(""));
    }
  }
}

}  // namespace

// Visible outside this file, unlike the helpers above, and not entered in the table below: a
// caller that holds a request page calls it directly. It shows what an approver has to weigh, with
// the warnings last.
void sayRequestPage(std::ostream& out, const api::ConnectionRequestPage& page) {
  // Stands in for a missing Request, so the page still prints, with default values in the
  // request's fields and the account's own lines intact. It is static because `r` refers to it for
  // the rest of the function.
  static const api::ConnectionRequestView kNone{};
  const api::ConnectionRequestView& r = page.Request != nullptr ? *page.Request : kNone;
  out << fmt::format("Request {} for {}, asked by {} (state {}, expires {})\n", r.ID,
                     printable(r.OwnerLabel), printable(r.Requester), r.State, r.ExpiresAt);
  // The id matters here as much as the login: the lookalike warning below sends the reader back to
  // it.
  out << fmt::format("  GitHub account: {} ({}), id {}, created {}\n", printable(page.AccountLogin),
                     printable(page.AccountType), page.AccountID, page.AccountCreatedAt);
  out << fmt::format("  proved by:      {} (GitHub account of the requester)\n",
                     printable(r.ProverLogin));
  out << fmt::format("  selection:      {}; {} repositories, {} private\n",
                     printable(page.Selection), page.Repositories, page.PrivateRepositories);
  // Only the names the page carries; how many repositories there are in all is told by the count
  // in the selection line.
  if (!page.GetNames().empty()) {
    std::vector<std::string> names;
    for (const std::string& n : page.GetNames()) names.push_back(printable(n));
    out << fmt::format("  first names:    {}\n", fmt::join(names, ", "));
  }
  std::vector<std::string> permissions;
  for (const auto& [name, access] : page.GetPermissions()) {
    permissions.push_back(printable(name) + ": " + printable(access));
  }
  // Sorted as finished "name: access" texts, so the order does not depend on how the permissions
  // were stored: "contents: write" comes before "issues: read".
  std::sort(permissions.begin(), permissions.end());
  out << fmt::format("  permissions:    {}\n", fmt::join(permissions, ", "));
  std::vector<std::string> events;
  for (const std::string& e : page.GetEvents()) events.push_back(printable(e));
  out << fmt::format("  events:         {}\n", fmt::join(events, ", "));
  // A login alone does not identify an account, since another one can have used it before. So the
  // warning names the login and the state of that earlier use, and points to the id.
  if (page.Lookalike) {
    out << fmt::format(
        "  WARNING: a different GitHub account once used the login {} with this App ({}); "
        "check the id above.\n",
        printable(page.AccountLogin), printable(page.LookalikeState));
  }
  if (page.Gone) {
    out << "  GitHub no longer shows this installation for the same account; it cannot be "
           "approved.\n";
  }
}

// Enters one renderer for each webhook command, keyed by the command's words. sayFor hands a
// renderer its result in the given type; a renderer that needs the request reads it with
// requestAs. None of them asks the host, so the reader table is unused.
void addWebhookRenderers(sayerTable& say, readerTable&) {
  say.emplace("webhook list", sayFor<api::ListWebhooksResult>([](std::ostream& out, const rec&,
                                                                 api::ListWebhooksResult& r) {
                // Tab-separated, with the header printed even for an empty list. A new column has
                // to be added both here and in the row format below.
                out << "ID\tNAME\tDIRECTION\tKIND\tSTATE\n";
                for (const auto& h : r.GetItems()) {
                  if (h == nullptr) continue;
                  out << fmt::format("{}\t{}\t{}\t{}\t{}\n", h->ID, printable(h->Name),
                                     enumWords(api::String(h->Direction)), printable(h->Kind),
                                     enumWords(api::String(h->State)));
                }
                // Both are checked: a result may come without a Page, and an empty cursor means
                // there is no next page to offer.
                if (r.Page != nullptr && !r.Page->GetNextCursor().empty()) {
                  out << "More: --cursor " << r.Page->GetNextCursor() << '\n';
                }
              }));
  say.emplace("webhook view", sayFor<api::GetWebhookResult>(
                                  [](std::ostream& out, const rec&, api::GetWebhookResult& r) {
                                    // Without a Hook nothing is printed.
                                    if (r.Hook != nullptr) sayWebhook(out, *r.Hook);
                                  }));
  say.emplace("webhook deliveries",
              sayFor<api::ListWebhookDeliveriesResult>(
                  [](std::ostream& out, const rec&, api::ListWebhookDeliveriesResult& r) {
                    // Seven columns. REPLAY holds the reason given for the replay, while REASON is
                    // that of the delivery itself.
                    out << "DELIVERY\tRECEIVED\tSTATUS\tEVENT\tPAYLOAD AVAILABLE\tREPLAY\tREASON\n";
                    for (const auto& d : r.GetItems()) {
                      if (d == nullptr) continue;
                      std::string event = printable(d->ProviderEvent);
                      // The action is joined with a dot where there is one: event "issues" with
                      // action "opened" reads "issues.opened", otherwise just "issues".
                      if (d->ProviderAction) event += "." + printable(*d->ProviderAction);
                      out << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", d->ID, d->ReceivedAt,
                                         d->Status, event, truth(d->PayloadAvailable),
                                         printable(d->ReplayReason), printable(d->GetReason()));
                    }
                    // Failures are no deliveries and so get no row. They follow the table summed
                    // up by kind, each with its count and the first and last time.
                    for (const auto& f : r.GetFaults()) {
                      if (f == nullptr) continue;
                      out << fmt::format("Authentication failures ({}): {}, {} \u2014 {}\n",
                                         printable(f->Kind), f->Count, f->FirstAt, f->LastAt);
                    }
                    if (r.Truncated)
                      out << "Only the most recent window is shown (maximum --limit 50).\n";
                  }));
  say.emplace("webhook request",
              sayFor<api::StartExternalAuthResult>([](std::ostream& out, const rec&,
                                                      api::StartExternalAuthResult& r) {
                out << "Finish in a browser signed in to GitHub as the account you connected to "
                       "quav (quav auth login-list shows it).\n";
                // The install address is optional and its paragraph goes with it; the one for
                // choosing an existing installation is printed in any case.
                if (r.InstallURL) out << "Install on GitHub:\n  " << *r.InstallURL << '\n';
                out << "Choose an existing installation:\n  " << r.AuthorizeURL << '\n';
                out << "Both are good until " << r.ExpiresAt
                    << ". The request then waits for an Owner or Admin of the organization; quav "
                       "webhook requests shows where it stands.\n";
              }));
  say.emplace("webhook requests",
              sayFor<api::ListConnectionRequestsResult>(
                  [](std::ostream& out, const rec&, api::ListConnectionRequestsResult& r) {
                    // An empty result is answered with a sentence and no header, other than in
                    // webhook list.
                    if (r.GetItems().empty()) {
                      out << "No request to connect an installation.\n";
                      return;
                    }
                    // The number comes from the result and is not counted from the rows below.
                    if (r.Pending > 0) out << r.Pending << " pending\n";
                    out << "ID\tORG\tREQUESTER\tGITHUB ACCOUNT\tSELECTION\tREPOS\tSTATE\tEXPIRES\n";
                    for (const auto& v : r.GetItems()) {
                      if (v == nullptr) continue;
                      // Ten values in eight columns: the account type shares a column with the
                      // login, and the private count one with the total, so 12 repositories of
                      // which 3 are private read "12 (3 private)".
                      out << fmt::format("{}\t{}\t{}\t{} ({})\t{}\t{} ({} private)\t{}\t{}\n",
                                         v->ID, printable(v->OwnerLabel), printable(v->Requester),
                                         printable(v->AccountLogin), printable(v->AccountType),
                                         printable(v->Selection), v->Repositories,
                                         v->PrivateRepositories, v->State, v->ExpiresAt);
                    }
                    for (const auto& m : r.GetMuted()) {
                      if (m == nullptr) continue;
                      out << fmt::format("muted: {} (by {}, {})\n", printable(m->Account),
                                         printable(m->MutedBy), m->MutedAt);
                    }
                  }));
  // The result is not looked at; the id comes from the request. The type given to requestAs has to
  // be the one this command was sent with.
  say.emplace("webhook cancel", [](std::ostream& out, const rec& request, const result&) {
    out << "Cancelled " << requestAs<api::CancelConnectionRequestRequest>(request).ID << ".\n";
  });
  say.emplace("webhook decide",
              sayFor<api::ConnectionRequestView>([](std::ostream& out, const rec& request,
                                                    api::ConnectionRequestView& view) {
                // The decision is read from the request, not from the state in the answer.
                // Anything but exactly "approve" gets the words of a denial.
                if (requestAs<api::DecideConnectionRequestRequest>(request).Decision == "approve") {
                  // The owner's label serves twice: as the name in the sentence and as the value
                  // of --org in the command.
                  out << fmt::format(
                      "Approved {}: GitHub account {} is connected to {}. quav webhook "
                      "connections --org {} shows it.\n",
                      view.ID, printable(view.AccountLogin), printable(view.OwnerLabel),
                      printable(view.OwnerLabel));
                } else {
                  out << fmt::format(
                      "Denied {}; the requester can ask again after the cooldown, or be muted "
                      "from the organization page.\n",
                      view.ID);
                }
              }));
}

}  // namespace quav::cli
