/*
 * Plays the other device in a device call: Call sends a numbered call through Accounts, and the
 * handler files what the device posts back under the call's id. Waiting tests and the handler meet
 * in one State, where the handler changes the answers or the held count under the mutex and then
 * notifies. The id Call returns is the key to the other methods, which derive the delivery id from
 * it or look up answers by it.
 */
#include "app/caller/server/testing/device_calls.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"

namespace quav::server::testing {

namespace {

// The id of the delivery that carries a call.
std::string DeliveryOf(const std::string& call) { return "dl_" + call; }

}  // namespace

struct DeviceCalls::State {
  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable_any cv;
  int calls = 0;
  std::map<std::string, std::vector<api::AnswerDeviceCallRequest>> answers;  // by call id
  bool hold = false;
  int held = 0;

  Reply Answer(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    auto req = api::FromJSON<api::AnswerDeviceCallRequest>(r.body);
    bool silent = false;
    {
      std::lock_guard lock(mu);
      // Read under the same lock as the change below, so an answer is either counted as held or
      // filed, never both.
      silent = hold;
      if (silent) {
        ++held;
      } else {
        answers[req.Call].push_back(req);
      }
    }
    // Notified in both cases, as Await waits for a filed answer and AwaitHeld for a held one.
    cv.notify_all();
    return silent ? Reply::Silent() : Reply::Json("{}");
  }
};

DeviceCalls::DeviceCalls(AccountServer& server, Accounts& accounts)
    : accounts_(accounts), s_(std::make_shared<State>()) {
  server.On("devices", "AnswerDeviceCall", [s = s_](const Request& r) { return s->Answer(r); });
}

std::string DeviceCalls::Call(const std::string& device, const std::string& kind,
                              const std::string& body) {
  std::string id;
  {
    // The lock covers only the numbering and is released before Accounts is called.
    std::lock_guard lock(s_->mu);
    id = fmt::format("call_{}", ++s_->calls);
  }
  api::DeviceCallFrame frame;
  frame.ID = id;
  frame.Kind = kind;
  frame.Body = body;
  // The first call has the id call_1 and travels in the delivery dl_call_1, the id AwaitDelivered
  // waits for.
  accounts_.Deliver(device, DeliveryOf(id), "device.call", id, api::ToJSON(frame),
                    "2026-01-01T00:00:00Z");
  return id;
}

bool DeviceCalls::AwaitDelivered(const base::Context& ctx, const std::string& call) const {
  return accounts_.AwaitReceived(ctx, DeliveryOf(call));
}

std::vector<api::AnswerDeviceCallRequest> DeviceCalls::Answers(const std::string& call) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->answers.find(call);
  return it == s_->answers.end() ? std::vector<api::AnswerDeviceCallRequest>{} : it->second;
}

std::optional<api::AnswerDeviceCallRequest> DeviceCalls::Await(const base::Context& ctx,
                                                               const std::string& call) const {
  std::unique_lock lock(s_->mu);
  if (!base::Wait(s_->cv, lock, ctx, [&] { return s_->answers.count(call) != 0; })) {
    return std::nullopt;
  }
  // An entry in answers is only made by filing an answer in it, so once the call is found there is
  // a first one to return.
  return s_->answers.at(call).front();
}

void DeviceCalls::Hold(bool hold) {
  std::lock_guard lock(s_->mu);
  s_->hold = hold;
}

bool DeviceCalls::AwaitHeld(const base::Context& ctx, int n) const {
  std::unique_lock lock(s_->mu);
  // held only grows, and Hold(false) does not reset it. After two held answers, a test waiting for
  // one more must ask for 3.
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->held >= n; });
}

}  // namespace quav::server::testing
