// The names given to sessions whose organisation keeps itself out of memory, asked of the host
// and kept a few seconds.
#include <exception>
#include <string>
#include <utility>

#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/port/records.h"

namespace quav::secretary::service {
namespace {

// The age runs from just before the host was asked, and a failed ask is held as long as a good
// answer, so a host that recovers is heard at the first question 5 seconds or more later.
constexpr base::Duration kKeptFor = 5 * base::kSecond;

}  // namespace

KeptOut KeptNames::keptOf(const std::string& session_id) {
  if (opt_.KeptOut == nullptr || session_id.empty()) return {};
  // Read once and used for the lookup, the pruning and the new entry. An entry stamped later than
  // this, by a call running alongside, is not used and the host is asked again.
  const base::Instant now = now_->Steady();
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(session_id);
    if (it != kept_.end() && it->second.second <= now && now - it->second.second < kKeptFor) {
      return it->second.first;
    }
  }
  port::KeptOutAnswer a;
  try {
    a = opt_.KeptOut->SessionKept(session_id);
  } catch (const std::exception& e) {
    a.Error = e.what();
  }
  KeptOut k;
  k.unknown = !a.Error.empty();
  k.kept = a.Kept || k.unknown;
  k.org = a.Org;
  std::lock_guard lock(mu_);
  // Each store drops every expired entry, so ids that are never asked about again do not pile up
  // in the map.
  for (auto it = kept_.begin(); it != kept_.end();) {
    it = now - it->second.second >= kKeptFor ? kept_.erase(it) : std::next(it);
  }
  kept_[session_id] = {k, now};
  return k;
}

std::string KeptOut::name(const std::string& session_id, const std::string& fallback) const {
  if (!kept) return fallback;
  return Prompts().Text("kept out name", prompt::Value(prompt::Value::Map{
                                             {"ID", session_id},
                                             {"Kept", kept},
                                             {"Org", org},
                                             {"Unknown", unknown},
                                         }));
}

std::string KeptNames::handedTitle(const std::string& title, const std::string& session) {
  if (session.empty()) return title;
  const KeptOut k = keptOf(session);
  // The empty fallback never shows: name returns it only for a session that is not kept.
  return k.kept ? k.name(session, "") : title;
}

}  // namespace quav::secretary::service
