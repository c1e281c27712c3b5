// The session model's records as the API shows them: a session, a runtime with what its live run
// reports, a goal and the detail of a held request. Pure functions of their arguments: they read
// nothing else, write nothing and never fail, so any caller on any thread may use them.
//
// Optional API fields are set only when the model says something (a non-empty text, a true flag,
// a number above zero); everything else stays unset and is left out of the JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/module/session/model/model.h"
#include "server/api/model/session.h"

namespace quav::session::pack {

// The session as this device (device_id, written even when empty) hosts it.
api::Session Session(const std::string& device_id, const model::Session& s);

// The runtime, with the live run's report, activity and diagnostic while the runtime is
// starting or ready; none without a runtime. Background jobs are the caller's to add.
std::shared_ptr<api::Runtime> RuntimeLive(const std::optional<model::Runtime>& rt,
                                          const std::optional<model::Live>& live);

// The goal; none without one.
std::shared_ptr<api::SessionGoal> Goal(const std::optional<model::Goal>& g);

// What a held request shows the person; none without a detail.
std::shared_ptr<api::RequestDetail> Detail(const std::optional<model::RequestDetail>& d);

}  // namespace quav::session::pack
