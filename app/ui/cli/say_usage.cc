// The renderings of usage: the turns that cost someone tokens, as the host holds them (session
// turns) and as pulled from the account server page by page (session usage).
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "server/api/model/account.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

// How full the turn's context was.
std::string contextWords(const api::Turn& turn) {
  int64_t tokens = turn.GetContextTokens();
  int64_t window = turn.GetContextWindow();
  if (tokens == 0) return "-";
  if (window == 0) return thousands(tokens);
  return fmt::format("{} of {} ({}%)", thousands(tokens), thousands(window), tokens * 100 / window);
}

void sayUsageRows(std::ostream& out, const std::vector<std::shared_ptr<api::UsageTurn>>& items) {
  std::vector<std::vector<std::string>> table{
      {"TITLE", "PAYER", "STARTED BY", "OPENED", "TOKENS", "CONTEXT", "TURN"}};
  static const api::Turn kNoTurn;
  for (const auto& item : items) {
    if (item == nullptr) continue;
    const api::Turn& turn = item->Turn ? *item->Turn : kNoTurn;
    std::string title =
        item->Shown ? firstLine(item->Shown->Title, 40) : "(on " + item->Device + ")";
    std::string tokens = "unknown";
    if (const auto& u = turn.Usage) {
      tokens = thousands(u->Input + u->CacheRead + u->CacheWrite + u->Output);
      if (u->Partial) tokens += " (part)";
    }
    table.push_back(
        cells({title, item->Payer, item->GetStarter().empty() ? item->Payer : item->GetStarter(),
               localTime(turn.OpenedAt), tokens, contextWords(turn), turn.ID}));
  }
  writeTable(out, table);
}

// Whether the host says it is signed out; false when it cannot be asked.
bool signedOut(const reader& rd) {
  api::GetAccountStatusResult status;
  return rd.get("/link/v1/status", {}, &status) && status.Status && !status.Status->SignedIn;
}

void sayUsage(const reader& rd, std::ostream& out, const rec&, api::GetUsageResult& r) {
  if (r.GetItems().empty()) {
    out << "No turns you are party to in this time\n";
  } else {
    sayUsageRows(out, r.GetItems());
  }
  if (r.IsSetPulledAt()) {
    out << fmt::format("Pulled from the server at {}; the next pull begins at {}\n",
                       localTime(r.GetPulledAt()),
                       r.IsSetPullAfter() ? localTime(r.GetPullAfter()) : std::string());
  } else if (r.IsSetPullError()) {
    // A pull that was asked for and never made: why it was not is said once, below.
  } else if (signedOut(rd)) {
    // --pull cannot reach a server this host is not signed in to.
    out << "Never pulled from the server: signed out, these are this device's turns only (quav "
           "auth login, then quav session turns --pull)\n";
  } else {
    out << "Never pulled from the server: quav session turns --pull\n";
  }
  if (r.IsSetPullError()) out << fmt::format("Not pulled: {}\n", printable(r.GetPullError()));
}

void sayUsageTurns(std::ostream& out, const rec&, api::ListUsageTurnsResult& r) {
  if (r.TooSoon) {
    out << fmt::format("Too soon: the next pull begins at {}\n", localTime(r.PullAfter));
    return;
  }
  if (r.GetItems().empty()) {
    out << "No turns you are party to since the last pull\n";
  } else {
    sayUsageRows(out, r.GetItems());
  }
  if (r.More) {
    out << fmt::format("More: quav session usage --after {}\n", r.Next);
  } else if (!r.Next.empty()) {
    out << fmt::format("The next pull begins at {}: quav session usage --after {}\n",
                       localTime(r.PullAfter), r.Next);
  }
}

}  // namespace

void addUsageRenderers(sayerTable& say, readerTable& read) {
  // The words cross the names: session turns reads the records' usage, session usage pulls.
  read.emplace("session turns", readFor<api::GetUsageResult>(sayUsage));
  say.emplace("session usage", sayFor<api::ListUsageTurnsResult>(sayUsageTurns));
}

}  // namespace quav::cli
