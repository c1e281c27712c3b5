#include "app/internal/servercall/servercall.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "app/port/errors.h"
#include "base/error.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"

namespace quav::servercall {

const routes::Op& Op(std::string_view service, std::string_view name) {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return op;
    }
  }
  base::Fatal(fmt::format("servercall: the route table has no {}.{}", service, name));
}

std::exception_ptr Refusal(const port::ServerAnswer& answer) {
  try {
    auto envelope = api::FromJSON<api::ErrorResponse>(answer.Body);
    if (envelope.Error) {
      const api::Error& e = *envelope.Error;
      return std::make_exception_ptr(
          port::ServerError(std::string(api::String(e.Code)), e.Field.value_or(""), e.Message));
    }
  } catch (const std::exception&) {
    // Not the envelope.
  }
  return std::make_exception_ptr(base::Error(
      port::ErrNoAnswer, fmt::format("{}: status {}", port::ErrNoAnswer.text, answer.Status)));
}

namespace internal {

std::string Send(const base::Context& ctx, port::Server& server, std::string_view base,
                 std::string_view token, const routes::Op& op, const routes::Bound& bound) {
  port::ServerAnswer answer = server.Call(
      ctx, base, token,
      port::ServerCall{.Method = op.Method.str(), .Path = bound.path, .Body = bound.body});
  if (answer.Status < 200 || answer.Status > 299) std::rethrow_exception(Refusal(answer));
  return std::move(answer.Body);
}

void Read(const routes::Op& op, const std::string& body, const api::model::RecordDesc& desc,
          void* record) {
  if (body.empty()) return;
  try {
    api::model::ReadJSON(body, desc, record);
  } catch (const std::exception& e) {
    throw base::Error(port::ErrNoAnswer,
                      fmt::format("{}: {} answered what does not read: {}", port::ErrNoAnswer.text,
                                  op.Name, e.what()),
                      std::current_exception());
  }
}

}  // namespace internal
}  // namespace quav::servercall
