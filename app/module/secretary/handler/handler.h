// The secretary's routes under /secretary/v1/: each reads its request, calls one operation of the
// secretary service and answers its result or typed refusal. The routes of operations the
// service does not offer yet are not registered.
#pragma once

#include <memory>

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::secretary::service {
class Service;
}  // namespace quav::secretary::service

namespace quav::secretary::handler {

// POST bodies are read up to 1 MiB.
inline constexpr int64_t kBodyLimit = int64_t{1} << 20;

// The mux over the service, which must outlive it.
std::shared_ptr<routes::Mux> New(service::Service* s);

}  // namespace quav::secretary::handler
