// What the service's own files share: the id forms, the stored answers of the write path, and
// the route-bound calls of the account server.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "app/port/server.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::agent::service::internal {

// Whether s is the prefix followed by exactly 32 lowercase hexadecimal digits.
inline bool HexID(std::string_view s, std::string_view prefix) {
  if (s.size() != prefix.size() + 32 || s.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer) {
  try {
    return api::FromJSON<R>(answer);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("agent: stored result unreadable: {}", e.what()),
                      std::current_exception());
  }
}

// The route-table operation of the account server's service; a missing one stops the program.
inline const routes::Op& ServerOp(std::string_view service, std::string_view name) {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return op;
    }
  }
  base::Fatal(fmt::format("servercall: the route table has no {}.{}", service, name));
}

// One route-bound call of the account server with the login's address and token; an answer
// outside 2xx, or one that does not read, fails.
template <class Res, class Req>
Res Do(port::Server& server, const base::Context& ctx, const port::Login& login,
       const routes::Op& op, const Req& req) {
  const routes::Bound bound = op.Bind(req);
  const port::ServerAnswer answer = server.Call(
      ctx, login.Server, login.Token,
      port::ServerCall{.Method = std::string(op.Method), .Path = bound.path, .Body = bound.body});
  if (answer.Status < 200 || answer.Status > 299) {
    throw base::Error(
        fmt::format("{}.{}: the server answered {}", op.Service, op.Name, answer.Status));
  }
  try {
    return api::FromJSON<Res>(answer.Body);
  } catch (const std::exception& e) {
    throw base::Error(
        fmt::format("{}.{} answered what does not read: {}", op.Service, op.Name, e.what()),
        std::current_exception());
  }
}

}  // namespace quav::agent::service::internal
