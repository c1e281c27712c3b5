// `auth connect`, which proves that the person owns an outside account: the address to approve
// is told (and opened where a browser can be), the person's logins are polled until a new
// verification of the provider shows, and the outcome is said. And the renderings of the GitHub
// App installations linked to an organization or to the person.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/time.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

constexpr base::Duration kConnectPoll = 2500 * base::kMillisecond;
// The cap on the wait. The attempt's own expiry can shorten it but not lengthen it, since
// waitConnect takes the earlier of the two.
constexpr base::Duration kConnectDeadline = 10 * base::kMinute;

// The identity verified for the provider: the first without an issuer.
std::shared_ptr<api::ExternalIdentity> identityFor(const api::GetLoginsResult& logins,
                                                   const std::string& provider) {
  // The list's order decides between several matches. Null entries are passed over, and nullptr
  // means that nothing is verified yet, which callers treat as an ordinary answer and not as a
  // failure.
  for (const auto& id : logins.GetVerified()) {
    if (id != nullptr && id->Provider == provider && id->Issuer.empty()) return id;
  }
  return nullptr;
}

// A different key is a new or renewed verification.
std::string identityKey(const api::ExternalIdentity& id) {
  // VerifiedAt is what sets a renewed verification of the same login apart: "github||octo|T1" and
  // "github||octo|T2" differ although the account is the same. Without it, connecting an account
  // again would wait until the deadline.
  return id.Provider + "|" + id.Issuer + "|" + id.GetLogin() + "|" + id.VerifiedAt;
}

// Carries the same code, 7, as the other failures of waitConnect; the text tells the person how to
// start over for this provider.
outcome expired(const std::string& provider) {
  return {7, std::make_exception_ptr(base::Error(
                 fmt::format("the attempt expired; run quav auth connect {} again", provider)))};
}

}  // namespace

// The address is written before any attempt to open it, so it is there to use whatever becomes of
// the browser. All of it goes to Stderr, apart from the stream that the renderers write the result
// to. A result of another type is passed over in silence.
void announceConnect(const Env& env, const Global& global, const result& res) {
  const auto* r = res.as<api::StartExternalAuthResult>();
  if (r == nullptr) return;
  std::ostream& err = *env.Stderr;
  err << "Open this address and approve it on GitHub:\n  " << r->AuthorizeURL << '\n';
  // In a session the browser is not started even if OpenURL is set; the text asks for the address
  // to be handed on instead.
  if (!env.Session.empty()) {
    err << "quav: not opened, as this runs in a session; give the person the address above to "
           "open. Waiting (Ctrl-C to stop)...\n";
    return;
  }
  if (!env.OpenURL) return;
  try {
    // A std::exception from the opener becomes a line of advice and does not leave this function,
    // so the caller can still go on to wait for an approval made by hand.
    env.OpenURL(global, r->AuthorizeURL);
  } catch (const std::exception& e) {
    err << "quav: the browser did not start (" << e.what()
        << "); open the address above yourself\n";
    return;
  }
  err << "Waiting for you to finish in the browser (Ctrl-C to stop)...\n";
}

// Tells a new verification from an old one by comparing identity keys: one read before the loop
// fixes the baseline, and the polls look for a key that differs from it. A default outcome means
// success, or a result of another type, for which there is nothing to wait for.
outcome waitConnect(const base::Context& ctx, const client::Client& c, const rec& request,
                    const result& res) {
  const auto* started = res.as<api::StartExternalAuthResult>();
  if (started == nullptr) return {};
  const std::string provider = requestAs<api::StartExternalAuthRequest>(request).Provider;
  // Stays empty when the provider has no verified identity yet; then the first identity that shows
  // ends the wait. With a baseline, only a changed key does.
  std::optional<std::string> baseline;
  try {
    if (auto id = identityFor(c.GetLogins(ctx), provider)) baseline = identityKey(*id);
  } catch (...) {
    // A failed first read ends the wait, because without a baseline an old verification would pass
    // for the new one. If the context has ended, control goes on to the loop and the lines after
    // it, which word that ending.
    if (!ctx.Done()) return {7, std::current_exception()};
  }
  base::Time deadline = base::Now() + kConnectDeadline;
  // Started at 12:00, an expiry of 12:05 gives 12:05, and one of 12:30 leaves 12:10. An expiry
  // that does not parse leaves the cap in place.
  if (auto at = base::ParseRFC3339(started->ExpiresAt); at && *at < deadline) deadline = *at;

  // The sleep comes before the read, so the first poll is one interval after the baseline. A false
  // return ends the loop, and the lines after it find out why.
  while (base::RealTime().SleepFor(ctx, kConnectPoll)) {
    try {
      if (auto id = identityFor(c.GetLogins(ctx), provider);
          id != nullptr && (!baseline || identityKey(*id) != *baseline)) {
        // Hands the identity to the "auth connect" renderer, which looks it up by the same started
        // result to name the account. It has to be stored before the success is returned.
        seenIdentities().store(*started, id);
        return {};
      }
    } catch (...) {
      // A failed read is passed over; the next poll tries again.
    }
    // Checked after the read, so a verification that arrives just before the deadline still gets a
    // last look. It also runs after a failed read, so repeated failures cannot prolong the wait.
    if (base::Now() > deadline) return expired(provider);
  }
  // A context that ended without being cancelled is told as an expired attempt; a cancelled one
  // gives the context's own error.
  if (!ctx.Cancelled()) return expired(provider);
  return {7, std::make_exception_ptr(base::ContextError(ctx))};
}

// Every command here is worded through the say table, so the reader table is left as it is.
void addConnectRenderers(sayerTable& say, readerTable&) {
  say.emplace("auth connect",
              sayFor<api::StartExternalAuthResult>([](std::ostream& out, const rec& request,
                                                      api::StartExternalAuthResult& r) {
                const std::string provider =
                    printable(requestAs<api::StartExternalAuthRequest>(request).Provider);
                // An identity is found here when waitConnect stored one for this result. Otherwise
                // the attempt is still open, and the text gives the address and its expiry.
                if (auto id = seenIdentities().take(r)) {
                  out << fmt::format("Connected your {} account {}.\n", provider,
                                     id->Login ? printable(*id->Login) : provider);
                  return;
                }
                out << fmt::format(
                    "Open this address to connect your {} account:\n{}\nIt is good until {}; quav "
                    "auth login-list shows it once it is verified.\n",
                    provider, r.AuthorizeURL, r.ExpiresAt);
              }));
  say.emplace("webhook connect",
              sayFor<api::StartExternalAuthResult>([](std::ostream& out, const rec&,
                                                      api::StartExternalAuthResult& r) {
                out << "Finish in a browser signed in to GitHub as the account you connected to "
                       "quav (quav auth login-list shows it).\n";
                // The install address is optional, while the authorize address below is printed in
                // either case.
                if (r.InstallURL) out << "Install on GitHub:\n  " << *r.InstallURL << '\n';
                out << "Choose an existing installation:\n  " << r.AuthorizeURL << '\n';
                out << "Both are good until " << r.ExpiresAt
                    << "; quav webhook connections shows the connection once it is made.\n";
              }));
  say.emplace("webhook connect-mine",
              sayFor<api::ConnectOwnInstallationResult>(
                  [](std::ostream& out, const rec&, api::ConnectOwnInstallationResult& r) {
                    // A null Connection is an answer and not an error: the App is not installed,
                    // and the text names the command that leads to it.
                    if (const api::ConnectionView* v = r.Connection.get()) {
                      out << fmt::format("Connected {} ({}, {} repositories) as {}.\n",
                                         printable(v->AccountLogin), printable(v->Selection),
                                         v->Repositories, v->ID);
                      return;
                    }
                    out << "The GitHub App is not installed on your GitHub account. quav webhook "
                           "connect --me prints the address to install it; it is connected once "
                           "installed.\n";
                  }));
  say.emplace("webhook connections",
              sayFor<api::ListConnectionsResult>([](std::ostream& out, const rec&,
                                                    api::ListConnectionsResult& r) {
                if (r.GetItems().empty()) {
                  out << "No GitHub installation is connected.\n";
                  return;
                }
                // Nine columns against ten placeholders in the row format below: the account's
                // login and type share the GITHUB column. A change to the header needs the same
                // change in the row.
                out << "ID\tOWNER\tGITHUB\tSTATE\tSELECTION\tREPOS\tPENDING\tPROVED BY\tCHECKED\n";
                for (const auto& v : r.GetItems()) {
                  if (v == nullptr) continue;
                  std::string owner = printable(v->OwnerLabel);
                  // Without a label the owner reads as kind and id, such as "account:acc_bob".
                  if (owner.empty()) owner = v->OwnerKind + ":" + v->Owner;
                  std::string state = v->State;
                  if (!v->LapseReason.empty()) state += " (" + printable(v->LapseReason) + ")";
                  std::string pending = fmt::format("{}", fmt::join(v->GetPending(), ", "));
                  if (pending.empty()) pending = "-";
                  // Stale is shown only beside a check time; a connection without one reads
                  // "never" even when Stale is set.
                  std::string checked = "never";
                  if (v->ProverCheckedAt)
                    checked = *v->ProverCheckedAt + (v->Stale ? " (stale)" : "");
                  out << fmt::format("{}\t{}\t{} ({})\t{}\t{}\t{}\t{}\t{}\t{}\n", v->ID, owner,
                                     printable(v->AccountLogin), printable(v->AccountType), state,
                                     printable(v->Selection), v->Repositories, pending,
                                     printable(v->ProverLogin), checked);
                }
              }));
  say.emplace(
      "webhook repos",
      sayFor<api::ListGitHubRepositoriesResult>([](std::ostream& out, const rec& request,
                                                   api::ListGitHubRepositoriesResult& r) {
        if (r.GetItems().empty()) {
          // Connections tells the two empty answers apart: with at least one, the filters matched
          // nothing; with none, there is nothing to search yet.
          out << (r.Connections != 0 ? "No covered repository matches.\n"
                                     : "No GitHub installation is connected: quav webhook "
                                       "connect connects one.\n");
          return;
        }
        std::vector<std::vector<std::string>> table{{"NAME", "PRIVATE", "ACCOUNT"}};
        for (const auto& repo : r.GetItems()) {
          if (repo == nullptr) continue;
          table.push_back(cells({repo->Name, repo->Private ? "yes" : "no", repo->AccountLogin}));
        }
        writeTable(out, table);
        if (r.Page == nullptr || r.Page->GetNextCursor().empty()) return;
        const auto& q = requestAs<api::ListGitHubRepositoriesRequest>(request);
        // Rebuilds the command with the request's own filters, so the next page continues the same
        // search. The request's cursor is left out, as the new one takes its place: --org "my org"
        // --limit 2 --cursor c2. Values typed by the person are quoted so that spaces survive.
        std::string command = "quav webhook repos";
        if (q.Org) command += " --org " + base::Quote(*q.Org);
        if (q.Query) command += " --query " + base::Quote(*q.Query);
        if (q.Limit) command += fmt::format(" --limit {}", *q.Limit);
        out << "More: " << command << " --cursor " << r.Page->GetNextCursor() << '\n';
      }));
  // Bound without sayFor because the result is not read; the ID comes from the request.
  say.emplace("webhook disconnect", [](std::ostream& out, const rec& request, const result&) {
    out << "Disconnected " << requestAs<api::DisconnectConnectionRequest>(request).ID
        << "; it delivers nothing now. quav webhook connect connects it again.\n";
  });
}

}  // namespace quav::cli
