#include "app/internal/contract/receipts.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "base/json.h"

namespace quav::hostcontract {

std::string Payload(std::string_view operation, std::string_view request_json) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("Operation");
  w.String(operation);
  w.Key("Request");
  w.Raw(request_json);
  w.EndObject();
  return out;
}

namespace {

// What the store call gives, its failure as the API's refusal.
template <class Call>
auto Refused(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    std::rethrow_exception(StoreErr(std::current_exception()));
  }
}

}  // namespace

std::optional<store::Result> Receipts::Lookup(std::string_view command_id,
                                              std::string_view payload) const {
  return Refused([&] { return st_->Lookup(service_, command_id, payload); });
}

store::Result Receipts::Write(std::string_view command_id, std::string_view payload,
                              const store::WriteFunc& fn) const {
  return Refused([&] { return st_->Write(service_, command_id, payload, fn); });
}

store::Result Receipts::Reserve(std::string_view command_id, std::string_view payload,
                                const store::WriteFunc& fn) const {
  return Refused([&] { return st_->Reserve(service_, command_id, payload, fn); });
}

store::Result Receipts::CompleteReserved(std::string_view command_id, std::string_view payload,
                                         std::string_view intent,
                                         const store::WriteFunc& fn) const {
  return Refused([&] { return st_->CompleteReserved(service_, command_id, payload, intent, fn); });
}

}  // namespace quav::hostcontract
