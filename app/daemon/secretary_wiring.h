// The secretary's effective choices as the host makes them: the account's values of the
// secretary settings over this host's, the model and the mode checked, and the harness chosen
// and checked against its adapter, or why none can run it.
#pragma once

#include <memory>
#include <vector>

#include "app/module/secretary/service/service.h"

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::session::harness {
class Adapters;
class Table;
}  // namespace quav::session::harness

namespace quav::daemon {

secretary::service::Choices SecretaryChoicesFor(const std::shared_ptr<conf::Config>& config,
                                                session::harness::Table* table,
                                                const session::harness::Adapters* adapters,
                                                const secretary::service::Values& account);

}  // namespace quav::daemon
