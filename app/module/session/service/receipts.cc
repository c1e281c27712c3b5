// Command receipts as the run engine needs them: the in-memory claim that keeps two copies of
// one command from both running, and the lookup that answers a repeat before anything is done.
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

std::string ReceiptPayload(std::string_view operation, std::string_view request_json) {
  std::string out = "{\"Operation\":\"";
  out += operation;  // a fixed name of ours: nothing in it needs escaping
  out += "\",\"Request\":";
  out += request_json;
  out += "}";
  return out;
}

std::function<void()> Service::claim(const std::string& command_id, const std::string& payload) {
  for (;;) {
    std::shared_ptr<base::Signal> pending;
    {
      std::lock_guard lock(commandsMu_);
      auto it = commands_.find(command_id);
      if (it == commands_.end()) {
        auto done = std::make_shared<base::Signal>();
        commands_.emplace(command_id, PendingCommand{payload, done});
        return [this, command_id, done] {
          {
            std::lock_guard lock(commandsMu_);
            commands_.erase(command_id);
          }
          done->Notify();
        };
      }
      if (it->second.payload != payload) {
        std::rethrow_exception(hostcontract::StoreErr(
            std::make_exception_ptr(base::Error(store::ErrCommandReused))));
      }
      pending = it->second.done;
    }
    // The first copy's end: this one then claims the id and replays its receipt.
    if (!pending->Wait(ctx_)) {
      throw fail::SessionLauncherCannotReached(base::ContextError(ctx_));
    }
  }
}

std::optional<std::string> Service::lookupReceipt(const std::string& service,
                                                  const std::string& command_id,
                                                  const std::string& payload) {
  std::optional<store::Result> r;
  try {
    r = st_->Lookup(service, command_id, payload);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!r) return std::nullopt;
  return std::move(r->Body);
}

}  // namespace quav::session::service
