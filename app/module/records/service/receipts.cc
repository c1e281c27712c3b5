// Receipted local writes: the stored result of a write under "records", replayed for the same
// request.
#include "app/internal/contract/receipts.h"

#include <optional>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/records/service/receipts_part.h"

namespace quav::records::service {

bool Receipts::writeReceipt(std::string_view command_id, std::string payload, std::string& stored,
                            const std::function<std::string(store::Tx&)>& action) {
  store::Result r = hostcontract::Receipts(&st_, "records").Write(command_id, payload, action);
  stored = std::move(r.Body);
  return r.Replayed;
}

bool Receipts::peekReceipt(std::string_view command_id, std::string payload, std::string& stored) {
  std::optional<store::Result> r =
      hostcontract::Receipts(&st_, "records").Lookup(command_id, payload);
  if (!r) return false;
  stored = std::move(r->Body);
  return true;
}

}  // namespace quav::records::service
