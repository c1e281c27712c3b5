// The receipted local writes of the records service (receipts.cc): a write under "records" whose
// action's result is stored with its command id's receipt in the same transaction and replayed for
// the same request; the same command id with another request is the id's reuse, refused.
//
// Locks: none; the store's receipts and single writer serialise writes of one command id.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "app/internal/contract/stored.h"
#include "server/api/model/codec.h"

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::records::service {

class Receipts {
 public:
  explicit Receipts(store::Store& st) : st_(st) {}
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // A receipted local write under "records": the action's result is stored with the receipt and
  // replayed for the same request; whether it was replayed.
  template <class Req, class Res>
  bool write(std::string_view command_id, const Req& req, Res& result,
             const std::function<Res(store::Tx&)>& action) {
    std::string stored;
    const bool replayed = writeReceipt(command_id, api::ToJSON(req), stored,
                                       [&](store::Tx& tx) { return api::ToJSON(action(tx)); });
    result = readStored<Res>(stored);
    return replayed;
  }
  // The stored result of a receipted write, when there is one.
  template <class Req, class Res>
  bool peek(std::string_view command_id, const Req& req, Res& result) {
    std::string stored;
    if (!peekReceipt(command_id, api::ToJSON(req), stored)) return false;
    result = readStored<Res>(stored);
    return true;
  }

 private:
  bool writeReceipt(std::string_view command_id, std::string payload, std::string& stored,
                    const std::function<std::string(store::Tx&)>& action);
  bool peekReceipt(std::string_view command_id, std::string payload, std::string& stored);
  // The stored answer as its result; one that no longer reads fails "records: stored result
  // unreadable: <why>".
  template <class Res>
  static Res readStored(const std::string& stored) {
    return hostcontract::Stored<Res>("records", stored);
  }

  store::Store& st_;
};

}  // namespace quav::records::service
