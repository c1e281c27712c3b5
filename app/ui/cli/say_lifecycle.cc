// The words of inbox reasons and of what happened to an object of the account (deleted,
// archived, removed you...), with its counts, how it can come back and who did it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/cli/renderers.h"
#include "app/ui/cli/words.h"
#include "server/api/model/chat.h"

namespace quav::cli {

// Turns the codes of inbox entries into English phrases, each function working from its argument
// alone. Both word lookups answer an unknown value with an empty view, so a caller has to supply
// its own fallback. lifecycleWhy does this for events: it starts from the phrase lifecycleWords
// finds, then appends the counts and the way back. lifecycleBy builds the name of the doer
// separately, for callers to place.
std::string_view inboxReasonWords(api::InboxReason reason) {
  switch (reason) {
    case api::InboxReason::MESSAGE:
      return "a message";
    case api::InboxReason::INVITATION:
      return "an invitation to answer";
    case api::InboxReason::HOOK:
      return "an external event";
    case api::InboxReason::LOGIN_RELEASED:
      return "an external identity claim released (retired)";
    case api::InboxReason::FLOW:
      return "a flow run";
    case api::InboxReason::LOGIN_DISPLACED:
      return "a verified external identity moved to another account";
    case api::InboxReason::REPLY_WANTED:
      return "a reply wanted";
    case api::InboxReason::GROUP_REMOVED:
      return "removed from a group";
    case api::InboxReason::DEVICE_CHECK:
      return "a device check";
    case api::InboxReason::HARNESS_DOWN:
      return "a harness stopped sessions";
    default:
      return "";
  }
}

// Matches the whole event, case included, by a scan of the table. The phrases are literals, so the
// returned view stays valid after the call.
std::string_view lifecycleWords(std::string_view event) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"deleted", "deleted"},
      {"archived", "archived"},
      {"restored", "restored"},
      {"unarchived", "unarchived"},
      {"revoked", "revoked"},
      {"removed_you", "removed you"},
      {"dissolved", "dissolved"},
      {"transferred_to_you", "transferred to you"},
      {"ended", "ended with what held it"},
      {"approved", "your request approved"},
      {"declined", "your request declined"},
  };
  for (const auto& [word, phrase] : kWords) {
    if (word == event) return phrase;
  }
  return "";
}

std::string lifecycleWhy(const api::InboxLifecycle& l) {
  std::string text(lifecycleWords(l.Event));
  // An event the table lacks is shown under its raw name rather than as nothing.
  if (text.empty()) text = l.Event;
  std::vector<std::string> counts;
  for (const auto& [kind, n] : l.GetWith()) {
    // Counts of zero or less are left out; with session 1 and file 3 the text becomes "deleted
    // with 1 session, 3 files", in the order GetWith yields them.
    if (n == 1) {
      counts.push_back("1 " + kind);
    } else if (n > 1) {
      counts.push_back(fmt::format("{} {}s", n, kind));
    }
  }
  if (!counts.empty()) text += fmt::format(" with {}", fmt::join(counts, ", "));
  std::string until = l.IsSetRestoreUntil() ? " until " + localTime(l.GetRestoreUntil()) : "";
  const std::string& restore = l.GetRestore();
  if (restore == "rejoin") {
    text += "; you may ask to join again";
  } else if (restore == "sign_in") {
    // The 7 is the length of " until " with both spaces, so " until T" becomes " before T". Change
    // that prefix and this number together.
    std::string before = until.empty() ? "" : " before " + until.substr(7);
    text +=
        "; " + printable(l.Object ? l.Object->Title : "") + " signing in" + before + " keeps it";
  } else if (restore == "unarchive") {
    text += "; unarchiving brings it back";
  }
  return text;
}

// The first match wins: the operator hides the actor, and an agent's name goes before the
// secretary. Actor ann with agent bot gives "ann's agent bot".
std::string lifecycleBy(const api::InboxLifecycle& l) {
  if (l.GetOperator()) return "the server's operator";
  const std::string& actor = l.GetActor();
  if (!l.GetByAgent().empty()) return actor + "'s agent " + l.GetByAgent();
  if (l.GetBySecretary()) return actor + "'s secretary";
  return actor;
}

}  // namespace quav::cli
