#include "app/module/session/service/views.h"

#include <utility>

namespace quav::session::service {

Views::Views(Needs needs)
    : needs_(std::move(needs)), st_(needs_.Store), opt_(*needs_.Opt), ctx_(*needs_.Scope) {}

}  // namespace quav::session::service
