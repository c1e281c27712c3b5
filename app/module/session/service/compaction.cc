// Compactions, goals and subagents as host notes that follow their own life.
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

void Service::startCompaction(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                              base::Time, const std::string&, const harness::Observation&) {}
void Service::compactionActivity(store::Tx&, const model::Runtime&,
                                 const std::shared_ptr<LiveRun>&, base::Time,
                                 const harness::Observation&) {}
void Service::endCompaction(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                            base::Time, const harness::Observation&) {}
void Service::turnCompaction(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                             base::Time, model::EndReason, const std::string&) {}
void Service::applyGoal(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                        base::Time, const harness::Observation&) {}
void Service::applySubagent(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                            base::Time, const harness::Observation&) {}

}  // namespace quav::session::service
