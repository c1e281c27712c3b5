// Receipted local writes: the stored result of a write under "records", replayed for the same
// request.
#include <optional>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/receipts_part.h"

namespace quav::records::service {

bool Receipts::writeReceipt(std::string_view command_id, std::string payload, std::string& stored,
                            const std::function<std::string(store::Tx&)>& action) {
  try {
    store::Result r = st_.Write("records", command_id, payload, action);
    stored = std::move(r.Body);
    return r.Replayed;
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
}

bool Receipts::peekReceipt(std::string_view command_id, std::string payload, std::string& stored) {
  std::optional<store::Result> r;
  try {
    r = st_.Lookup("records", command_id, payload);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!r) return false;
  stored = std::move(r->Body);
  return true;
}

}  // namespace quav::records::service
