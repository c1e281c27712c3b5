// The renderings of a project's webhooks (the list, one webhook with its rules, its recent
// deliveries) and of the requests to connect a GitHub installation to an organization; and
// `webhook decide`, which approves a request only as the person saw it: the page read afresh is
// shown, confirmed and its digest sent with the approval.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/typed.h"
#include "app/ui/cli/execute_flows.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/people.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/words.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "server/api/model/codec.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

std::string enumWords(std::string_view name) {
  return name.empty() ? std::string("<UNSET>") : std::string(name);
}

// A list as %v words it: its texts between square brackets, separated by blanks.
std::string listWords(const std::vector<std::string>& items) {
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

void sayWebhook(std::ostream& out, const api::Webhook& h) {
  out << fmt::format("{} ({})\n{} {} \u00b7 {} \u00b7 Project {} \u00b7 version {}\n",
                     printable(h.Name), h.ID, enumWords(api::String(h.Direction)),
                     printable(h.Kind), enumWords(api::String(h.State)), h.ScopeID, h.Version);
  if (h.GetSource() == "app") out << "Source: GitHub App (no address, no credential)\n";
  if (h.GetSource() == "manual") out << "Source: manual (own address and credential)\n";
  if (h.InboundPath) out << "Reception: " << printable(*h.InboundPath) << '\n';
  for (const auto& c : h.GetCredentials()) {
    if (c == nullptr) continue;
    out << fmt::format("{} slot {} configured ({}); value is write-only\n", printable(c->Role),
                       c->Generation, c->UpdatedAt);
  }
  out << fmt::format("{} rules (including disabled), subscriptions: {}\n", h.GetRules().size(),
                     fmt::join(h.GetSubscriptions(), ", "));
  for (const auto& r : h.GetRules()) {
    if (r == nullptr) continue;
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
    for (const auto& n : r->GetNamed()) {
      if (n == nullptr) continue;
      out << fmt::format("  names {} (GitHub id {})\n", printable(n->Login),
                         n->ExternalID.value_or(""));
    }
  }
}

// A connection request as GitHub shows it now.
void sayRequestPage(std::ostream& out, const api::ConnectionRequestPage& page) {
  static const api::ConnectionRequestView kNone{};
  const api::ConnectionRequestView& r = page.Request != nullptr ? *page.Request : kNone;
  out << fmt::format("Request {} for {}, asked by {} (state {}, expires {})\n", r.ID,
                     printable(r.OwnerLabel), printable(r.Requester), r.State, r.ExpiresAt);
  out << fmt::format("  GitHub account: {} ({}), id {}, created {}\n", printable(page.AccountLogin),
                     printable(page.AccountType), page.AccountID, page.AccountCreatedAt);
  out << fmt::format("  proved by:      {} (GitHub account of the requester)\n",
                     printable(r.ProverLogin));
  out << fmt::format("  selection:      {}; {} repositories, {} private\n",
                     printable(page.Selection), page.Repositories, page.PrivateRepositories);
  if (!page.GetNames().empty()) {
    std::vector<std::string> names;
    for (const std::string& n : page.GetNames()) names.push_back(printable(n));
    out << fmt::format("  first names:    {}\n", fmt::join(names, ", "));
  }
  std::vector<std::string> permissions;
  for (const auto& [name, access] : page.GetPermissions()) {
    permissions.push_back(printable(name) + ": " + printable(access));
  }
  std::sort(permissions.begin(), permissions.end());
  out << fmt::format("  permissions:    {}\n", fmt::join(permissions, ", "));
  std::vector<std::string> events;
  for (const std::string& e : page.GetEvents()) events.push_back(printable(e));
  out << fmt::format("  events:         {}\n", fmt::join(events, ", "));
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

outcome Fail(int code, std::exception_ptr e) { return {code, std::move(e)}; }

outcome CallFailed(std::exception_ptr e) {
  if (const client::Error* ce = base::As<client::Error>(e)) {
    return Fail(exitFor(ce->Code(), 8), std::make_exception_ptr(Described(*ce)));
  }
  return Fail(7, e);
}

// Gives the connection back on every way out.
struct Released {
  const Conn& conn;
  ~Released() {
    if (!conn.Release) return;
    try {
      conn.Release();
    } catch (...) {
      // Nothing more to give back.
    }
  }
};

const routes::Op& WebhooksOp(std::string_view name) {
  const routes::Op* op = client::FindOp(routes::ServerServices, "webhooks", name);
  if (op == nullptr) throw base::Error(fmt::format("no operation {}", name));
  return *op;
}

// The page read afresh, its people named when it is for a person.
api::ConnectionRequestPage ReadPage(const base::Context& ctx, const client::Client& c,
                                    const std::string& id, bool named) {
  api::GetConnectionRequestRequest get;
  get.ID = id;
  auto page = std::make_shared<api::ConnectionRequestPage>(
      client::Read<api::ConnectionRequestPage>(c, ctx, get, WebhooksOp("GetConnectionRequest")));
  if (named) {
    result res;
    static_cast<rec&>(res) = rec::of(page);
    namePeople(reader{ctx, &c, {}}, res);
  }
  return *page;
}

}  // namespace

outcome runWebhookDecide(const std::vector<std::string>& args, flagMap&, const Global& global,
                         const Env& env) {
  if (args.size() != 2) {
    return Fail(1, std::make_exception_ptr(usageErr("webhook decide takes REQUEST and DECISION")));
  }
  api::DecideConnectionRequestRequest decide;
  decide.ID = args[0];
  decide.Decision = args[1];
  const routes::Op& decideOp = WebhooksOp("DecideConnectionRequest");
  // An id that is no path segment is the person's mistake, told before any host is reached.
  routes::Bound bound;
  try {
    bound = decideOp.Bind(&decide);
  } catch (const std::exception& e) {
    return Fail(1, std::make_exception_ptr(usageErr(e.what())));
  }
  if (global.DryRun) {
    *env.Stdout << decideOp.Method << " " << bound.path << '\n'
                << "{\n  \"id\": " << base::Quote(decide.ID)
                << ",\n  \"decision\": " << base::Quote(decide.Decision) << "\n}\n";
    return {};
  }
  if (!env.Connect) {
    return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  }
  Conn conn;
  try {
    conn = env.Connect(global);
  } catch (...) {
    return Fail(7, std::current_exception());
  }
  Released released{conn};
  if (!conn.Client) {
    return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  }
  const client::Client& c = *conn.Client;
  const base::Context ctx = env.Context.WithTimeout(global.Timeout);
  const bool person = !global.JSON && env.StdoutTTY;

  if (decide.Decision == "approve") {
    api::ConnectionRequestPage page;
    try {
      page = ReadPage(ctx, c, decide.ID, person);
    } catch (...) {
      return CallFailed(std::current_exception());
    }
    if (person) sayRequestPage(*env.Stdout, page);
    if (page.Gone || page.Digest.empty()) {
      return Fail(5, std::make_exception_ptr(
                         usageErr("this request cannot be approved now: GitHub no longer shows the "
                                  "installation for the same account, or the request is no longer "
                                  "pending")));
    }
    const std::string owner = page.Request != nullptr ? page.Request->OwnerLabel : "";
    if (!global.Yes) {
      if (!env.StdinTTY) {
        return Fail(1, std::make_exception_ptr(
                           usagef("webhook decide approve is a high-risk write: it connects GitHub "
                                  "account {} (id {}) to {}; pass --yes to confirm",
                                  page.AccountLogin, page.AccountID, owner)));
      }
      *env.Stderr << fmt::format(
                         "Approve connecting GitHub account {} (id {}, created {}) to {}? Type y "
                         "to continue: ",
                         printable(page.AccountLogin), page.AccountID, page.AccountCreatedAt,
                         printable(owner))
                  << std::flush;
      bool yes = false;
      try {
        yes = confirmFresh(env.Context, *env.Stdin);
      } catch (...) {
        return Fail(7, std::current_exception());
      }
      if (!yes) return Fail(1, std::make_exception_ptr(usageErr("not confirmed")));
    }
    decide.Digest = page.Digest;
  }

  api::ConnectionRequestView view;
  try {
    view = client::Read<api::ConnectionRequestView>(c, ctx, decide, decideOp);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const client::Error* ce = base::As<client::Error>(e);
    if (ce != nullptr && ce->Field() == "digest") {
      // The request changed since it was shown: the person sees it as it is now.
      try {
        sayRequestPage(*env.Stderr, ReadPage(ctx, c, decide.ID, person));
      } catch (...) {
        // The refusal is said all the same.
      }
      return Fail(5, std::make_exception_ptr(Described(*ce)));
    }
    return CallFailed(e);
  }
  if (!person) {
    *env.Stdout << base::record_json::internal::Indent(api::ToJSON(view)) << '\n';
  } else if (decide.Decision == "approve") {
    *env.Stdout << fmt::format(
        "Approved {}: GitHub account {} is connected to {}. quav webhook connections --org {} "
        "shows it.\n",
        view.ID, printable(view.AccountLogin), printable(view.OwnerLabel),
        printable(view.OwnerLabel));
  } else {
    *env.Stdout << fmt::format(
        "Denied {}; the requester can ask again after the cooldown, or be muted from the "
        "organization page.\n",
        view.ID);
  }
  return {};
}

void addWebhookRenderers(sayerTable& say, readerTable&) {
  say.emplace("webhook list", sayFor<api::ListWebhooksResult>([](std::ostream& out, const rec&,
                                                                 api::ListWebhooksResult& r) {
                out << "ID\tNAME\tDIRECTION\tKIND\tSTATE\n";
                for (const auto& h : r.GetItems()) {
                  if (h == nullptr) continue;
                  out << fmt::format("{}\t{}\t{}\t{}\t{}\n", h->ID, printable(h->Name),
                                     enumWords(api::String(h->Direction)), printable(h->Kind),
                                     enumWords(api::String(h->State)));
                }
                if (r.Page != nullptr && !r.Page->GetNextCursor().empty()) {
                  out << "More: --cursor " << r.Page->GetNextCursor() << '\n';
                }
              }));
  say.emplace("webhook view", sayFor<api::GetWebhookResult>(
                                  [](std::ostream& out, const rec&, api::GetWebhookResult& r) {
                                    if (r.Hook != nullptr) sayWebhook(out, *r.Hook);
                                  }));
  say.emplace("webhook deliveries",
              sayFor<api::ListWebhookDeliveriesResult>(
                  [](std::ostream& out, const rec&, api::ListWebhookDeliveriesResult& r) {
                    out << "DELIVERY\tRECEIVED\tSTATUS\tEVENT\tPAYLOAD AVAILABLE\tREPLAY\tREASON\n";
                    for (const auto& d : r.GetItems()) {
                      if (d == nullptr) continue;
                      std::string event = printable(d->ProviderEvent);
                      if (d->ProviderAction) event += "." + printable(*d->ProviderAction);
                      out << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", d->ID, d->ReceivedAt,
                                         d->Status, event, truth(d->PayloadAvailable),
                                         printable(d->ReplayReason), printable(d->GetReason()));
                    }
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
                if (r.InstallURL) out << "Install on GitHub:\n  " << *r.InstallURL << '\n';
                out << "Choose an existing installation:\n  " << r.AuthorizeURL << '\n';
                out << "Both are good until " << r.ExpiresAt
                    << ". The request then waits for an Owner or Admin of the organization; quav "
                       "webhook requests shows where it stands.\n";
              }));
  say.emplace("webhook requests",
              sayFor<api::ListConnectionRequestsResult>(
                  [](std::ostream& out, const rec&, api::ListConnectionRequestsResult& r) {
                    if (r.GetItems().empty()) {
                      out << "No request to connect an installation.\n";
                      return;
                    }
                    if (r.Pending > 0) out << r.Pending << " pending\n";
                    out << "ID\tORG\tREQUESTER\tGITHUB ACCOUNT\tSELECTION\tREPOS\tSTATE\tEXPIRES\n";
                    for (const auto& v : r.GetItems()) {
                      if (v == nullptr) continue;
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
  say.emplace("webhook cancel", [](std::ostream& out, const rec& request, const result&) {
    out << "Cancelled " << requestAs<api::CancelConnectionRequestRequest>(request).ID << ".\n";
  });
}

}  // namespace quav::cli
