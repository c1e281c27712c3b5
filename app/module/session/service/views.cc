/*
 * Binds the views to their core and needs.
 */
#include "app/module/session/service/views.h"

#include <utility>

namespace quav::session::service {

// needs.Delivery must be non-null; needs_ is declared before delivery_, which reads it.
Views::Views(Core& core, Needs needs)
    : Part(core), needs_(std::move(needs)), delivery_(*needs_.Delivery) {}

}  // namespace quav::session::service
