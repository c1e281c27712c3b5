/*
 * Looks up operations in the route table and checks the receipts of write answers. A missing
 * operation ends the program, while a bad receipt throws to the caller.
 */
#include "app/pkg/client/typed.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace quav::client {

const routes::Op* FindOp(std::span<const routes::Service> list, std::string_view service,
                         std::string_view name) {
  for (const routes::Service& s : list) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return &op;
    }
    // Service names are taken as unique: once one matches, no later entry is searched.
    return nullptr;
  }
  return nullptr;
}

routes::Op BindOp(std::span<const routes::Service> list, std::string_view service,
                  std::string_view name) {
  const routes::Op* op = FindOp(list, service, name);
  if (op == nullptr)
    base::Fatal(fmt::format("client: the route table has no {}.{}", service, name));
  return *op;
}

void CheckReceipt(const api::Receipt* receipt, std::string_view command_id) {
  auto fail = [](std::string_view what) {
    throw Malformed(fmt::format("{}: {}", ErrMalformedResponse.text, what));
  };
  // fail always throws, so the lines below may dereference receipt.
  if (receipt == nullptr) fail("missing receipt");
  // The empty check matters when command_id is empty too, as the two would otherwise compare
  // equal.
  if (receipt->CommandID.empty() || receipt->CommandID != command_id) {
    fail(fmt::format("receipt command_id {} does not match request {}",
                     base::Quote(receipt->CommandID), base::Quote(command_id)));
  }
  // Only zero is refused; an unknown outcome such as 9 passes.
  if (receipt->Outcome == api::WriteOutcome{0}) fail("receipt outcome is UNSPECIFIED");
  if (receipt->RecordedAt.empty()) fail("receipt recorded_at is empty");
}

}  // namespace quav::client
