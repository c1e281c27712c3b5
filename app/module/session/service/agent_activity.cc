// How an Agent's recent sessions on this device went: counted from the device's own records.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/activity.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/views.h"
#include "base/duration.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Used only when the request leaves Days out; it then passes the same range check as a given
// value.
constexpr int32_t kDefaultDays = 30;
constexpr int32_t kMaxDays = 365;

}  // namespace

api::GetAgentActivityResult Views::AgentActivity(const api::GetAgentActivityRequest& req) {
  if (!IsAgentName(req.AgentName)) throw fail::SessionAgentNameMalformed();
  const int32_t days = req.Days.value_or(kDefaultDays);
  // A given 0 is refused and does not fall back to the default, since value_or fills in only an
  // absent Days.
  if (days < 1 || days > kMaxDays) throw fail::SessionDaysOutOfRange(kMaxDays);
  // Counts back whole 24-hour spans, not calendar days: with Days 7 the window opens exactly 168
  // hours before now, at the same time of day.
  const base::Time since = core_.now() - days * 24 * base::kHour;
  dal::Activity a;
  try {
    st_->Read([&](store::Tx& tx) { a = dal::AgentActivity(tx, req.AgentName, since); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::GetAgentActivityResult out;
  out.Days = days;
  out.Since = hostcontract::Timestamp(since);
  out.Sessions = static_cast<int32_t>(a.Sessions);
  out.Succeeded = static_cast<int32_t>(a.Succeeded);
  out.Failed = static_cast<int32_t>(a.Failed);
  out.Turns = static_cast<int32_t>(a.Turns);
  const int64_t total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(a.TurnTime).count();
  // The check keeps an Agent without turns in the window from a division by zero; its average is
  // then 0. Otherwise the fraction is dropped: 10000 ms over 3 turns gives 3333.
  out.AverageTurnMs = a.Turns > 0 ? total_ms / a.Turns : 0;
  return out;
}

}  // namespace quav::session::service
