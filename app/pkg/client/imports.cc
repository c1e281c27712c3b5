/*
 * Sends a conversation import to the host and words its answer as two lines for a person.
 * ImportConversations takes the command id before anything is sent, and holds a real import's
 * answer to its receipt. The two wording functions depend only on the result they are given:
 * conversations are counted from the list by status, while turns, queued turns and spans come from
 * the result's own totals.
 */
#include "app/pkg/client/imports.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/ops.h"
#include "app/pkg/client/typed.h"
#include "base/context.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::client {
namespace {

// The statuses that ImportCounts names, in its order.
constexpr std::array<std::pair<api::ImportStatus, std::string_view>, 6> kStatusWords{{
    {api::ImportStatus::NEW, "new"},
    {api::ImportStatus::GROWN, "grown"},
    {api::ImportStatus::ALREADY, "already imported"},
    {api::ImportStatus::HOSTED, "already in quav"},
    {api::ImportStatus::EMPTY, "empty"},
    {api::ImportStatus::UNREADABLE, "unreadable"},
}};

// "1 turn", "0 turns", "2 turns".
std::string Counted(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

// Null entries are skipped here, yet ImportCounts still has them in its total, as it takes the
// size of the list.
int64_t CountOf(const api::ImportConversationsResult& result, api::ImportStatus status) {
  int64_t n = 0;
  for (const auto& c : result.GetConversations()) {
    if (c != nullptr && c->Status == status) ++n;
  }
  return n;
}

}  // namespace

api::ImportConversationsResult Client::ImportConversations(
    const base::Context& ctx, const api::ImportConversationsRequest& request) const {
  // A preview needs its command id too, though only an import's answer carries a receipt.
  const std::string& command_id = CommandIDOf(request);
  auto result =
      Read<api::ImportConversationsResult>(*this, ctx, request, ops::session_ImportConversations());
  // The receipt must be for the id that was sent; one for another command throws, even though the
  // answer itself was read.
  if (!request.GetPreview()) CheckReceipt(result.GetReceipt().get(), command_id);
  return result;
}

std::string ImportCounts(const api::ImportConversationsResult& result) {
  std::vector<std::string> entries;
  // A status outside the table adds to the total alone, so the listed counts may sum to less than
  // it.
  for (const auto& [status, word] : kStatusWords) {
    int64_t n = CountOf(result, status);
    if (n > 0) entries.push_back(fmt::format("{} {}", n, word));
  }
  std::string head =
      Counted(static_cast<int64_t>(result.GetConversations().size()), "conversation");
  if (entries.empty()) return head + ".";
  return fmt::format("{}: {}.", head, fmt::join(entries, ", "));
}

std::string ImportDone(const api::ImportConversationsResult& result) {
  int64_t imported =
      CountOf(result, api::ImportStatus::NEW) + CountOf(result, api::ImportStatus::GROWN);
  if (imported == 0) return "Nothing new to import.";
  std::string line = fmt::format("Imported {} as archived sessions ({}).",
                                 Counted(imported, "conversation"), Counted(result.Turns, "turn"));
  // A reason for not learning wins over a positive Queued.
  if (result.NotLearned) return line + " Learning: not queued: " + *result.NotLearned;
  if (result.Queued <= 0) return line;
  return line + fmt::format(" Learning: {} queued in {}.", Counted(result.Queued, "turn"),
                            Counted(result.Spans, "part"));
}

}  // namespace quav::client
