// The sessions that an outage of a harness's service stopped: their last turn failed as signed
// out, refused credentials, unreachable or limited. Runs inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

struct Stopped {
  std::string SessionID;
  std::string Title;
  std::string Harness;
  std::string Error;  // the failed turn's error, '' for none
  model::EndReason Reason = model::EndReason::kUnknown;
  base::Time Since{};     // when the unbroken run of outage failures ending the history began
  base::Time FailedAt{};  // when the last turn failed: its end, else its opening
};

// Whether an end reason tells of an outage.
bool OutageReason(model::EndReason reason);

// Every active session whose last turn failed by an outage, in no set order.
std::vector<Stopped> StoppedByOutage(store::Tx& tx);
// Those of the sessions, in the order given, that are active and whose last turn failed by an
// outage.
std::vector<Stopped> StoppedAmong(store::Tx& tx, const std::vector<std::string>& ids);
// When the newest ended turn of any session of the harness ended; nothing when there is none.
std::optional<base::Time> LastCompleted(store::Tx& tx, std::string_view harness);

}  // namespace quav::session::dal
