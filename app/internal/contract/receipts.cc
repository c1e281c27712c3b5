/*
 * Builds the payloads that tell requests apart, forwards receipt calls to the store under the
 * service's name, and ties kept answers to their operation. Store calls pass through one wrapper
 * that turns whatever they throw into the API's refusals. With naming on, answer adds the
 * operation before the store keeps a result, and checkNamed looks for it again before the result
 * is read back.
 */
#include "app/internal/contract/receipts.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "base/error.h"
#include "base/json.h"
#include "server/api/fail/catalogue.h"

namespace quav::hostcontract {

// The member order and spacing are part of a request's identity: changing them would make a retry
// of an already kept request look like a different one.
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

// Call only from inside a catch block, since it takes both the reason and the cause from the
// exception being handled. It never returns normally.
void Unreadable(std::string_view module) {
  throw base::Error(fmt::format("{}: stored result unreadable: {}", module,
                                base::TextOf(std::current_exception())),
                    std::current_exception());
}

namespace {

// The operation a kept answer names under the key; empty when it names none. Throws for a text
// that is no JSON object.
std::string NamedOperation(std::string_view kept, std::string_view key) {
  base::json::Reader r(kept);
  if (r.Next() != base::json::Token::kBeginObject) throw base::Error("not a JSON object");
  std::string op;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndObject) break;
    const bool named = r.Str() == key;
    if (named && r.Peek() == base::json::Token::kString) {
      r.Next();
      // A later member of the same name overwrites an earlier one, so the name answer appends last
      // wins over a member of the result itself.
      op = r.Str();
    } else {
      r.SkipValue();
    }
  }
  return op;
}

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

std::string Receipts::answer(std::string result_json) const {
  if (key_.empty()) return result_json;
  // The result is a JSON object: the operation goes in as its last member.
  std::string out(result_json.substr(0, result_json.rfind('}')));
  // A comma is needed only after an existing member: {"a":1} is cut to {"a":1 and gets one, while
  // {} is cut to { and does not.
  if (out.find_first_not_of(" \t\r\n{") != std::string::npos) out += ",";
  base::json::AppendString(out, key_);
  out += ":";
  base::json::AppendString(out, operation_);
  out += "}";
  return out;
}

void Receipts::checkNamed(std::string_view kept) const {
  std::string op;
  try {
    op = NamedOperation(kept, key_);
  } catch (...) {
    Unreadable(module_);
  }
  // Thrown outside the try, so that this refusal is not reported as an unreadable result. An
  // answer naming no operation gives an empty op and is refused here too.
  if (op != operation_) throw fail::CommonCommandIdWasAlreadyUsed();
}

}  // namespace quav::hostcontract
