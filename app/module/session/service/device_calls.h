// Device calls: the questions the person's other devices and the account server's pages ask of
// this device through the account server (its folders and files, a session's commands, activity
// and harness skills, a session seen), delivered under the topic "device.call" of the account
// link. Each call is answered on a task of its own and its answer, or its typed refusal, posted
// back to the account server. Nothing is stored. The service owns one, which reaches the service
// through its core (core.h) and its sibling parts through DeviceCalls::Needs.
//
// Lock order: `inbox_->mu` is held while a delivery is handed over, which starts a task that
// answers the call, or, when kDeviceCallsInFlight are being answered, one that posts its busy
// refusal; `flightMu_` is a leaf. The tasks take the service's locks through the parts they
// call, with none of these held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/service/core.h"
#include "app/module/session/service/ports.h"

namespace quav::api {
struct AnswerDeviceCallRequest;
struct DeviceCallFrame;
struct DeviceDirRequest;
struct DeviceDirResponse;
struct GetSessionRequest;
struct GetSessionResult;
}  // namespace quav::api

namespace quav::session::harnesses {
class Harnesses;
}  // namespace quav::session::harnesses

namespace quav::session::service {

class Commands;
class Files;
class Reports;
class Statuses;
class Workspace;

// The most bytes of an answer's text, and of the whole request that carries it to the server.
inline constexpr size_t kDeviceAnswerMost = 983040;
// The most bytes of a delivered call that is read; a longer one is dropped.
inline constexpr size_t kDeviceCallMost = 1 << 20;
// The most calls answered at once; one more that comes meanwhile is refused as busy.
inline constexpr int kDeviceCallsInFlight = 64;
// The most busy refusals posted at once; a call that comes while as many are is dropped (logged):
// its asker hears nothing, as from a device that is away.
inline constexpr int kDeviceRefusalsInFlight = 64;
// The most entries a folder listing gives.
inline constexpr int32_t kDeviceDirMost = 5000;

// A delivery's payload as a call: none when it is not a DeviceCallFrame's JSON of at most
// kDeviceCallMost bytes naming an id and a kind.
std::optional<api::DeviceCallFrame> ReadDeviceCall(std::string_view payload);

// Whether the answer's text, or the whole request, is too big to carry.
bool PostTooLarge(const api::AnswerDeviceCallRequest& req);

class DeviceCalls : private Part {
 public:
  // What the calls take of the rest of the service beyond its core (core.h). The parts are the
  // service's and outlive the calls. The settings read through the core: Secretary, Server,
  // Timeout, and the browse_start setting.
  struct Needs {
    service::Reports* Reports = nullptr;      // the login
    service::Statuses* Statuses = nullptr;    // a session seen
    service::Workspace* Workspace = nullptr;  // the folders
    service::Commands* Commands = nullptr;    // a session's commands
    service::Files* Files = nullptr;          // a session's file search
    harnesses::Harnesses* Harnesses = nullptr;
    // A session with its activity (Sessions::Get).
    std::function<api::GetSessionResult(const api::GetSessionRequest&)> Get;
    // The person's home folder; throws when there is none.
    std::function<std::string()> Home;
    // Whether the path names a folder, links followed; throws when it cannot be looked at.
    std::function<bool(const std::string&)> IsFolder;
  };

  DeviceCalls(Core& core, Needs needs);
  DeviceCalls(const DeviceCalls&) = delete;
  DeviceCalls& operator=(const DeviceCalls&) = delete;

  // The handler of "device.call": a call that reads is answered on a task of its own, or, while
  // kDeviceCallsInFlight are, refused as busy on one; any other delivery is dropped, as is a call
  // while kDeviceRefusalsInFlight refusals are being posted too. It never waits on the server,
  // nor throws.
  void ReceiveDeviceCall(std::string_view key, std::string_view payload);
  // Takes the account link's deliveries of "device.call" until Unsubscribe.
  void Subscribe(port::Deliveries& from);
  // No delivery is handed over from now on; returns once none is being handed over.
  void Unsubscribe();

  // The call answered by its kind: the answer's JSON text; throws the typed refusal.
  std::string answerDeviceCall(const api::DeviceCallFrame& frame);
  // A folder of this device listed for a session's pickers ("session.dir" without a query).
  api::DeviceDirResponse answerSessionDir(const api::DeviceDirRequest& req);

  // ---- test seams ----
  // Called as a call's task ends, answered or refused, posted or not, with the call's id.
  void onAnswered(std::function<void(const std::string&)> f) {
    std::lock_guard lock(flightMu_);
    answeredHook_ = std::move(f);
  }

 private:
  // The task of one call: answered, then posted (tried twice, 1 s apart) while signed in.
  void answer(const api::DeviceCallFrame& frame);
  // The answer to a call that comes while as many as may be are answered: the busy refusal.
  void refuseBusy(const api::DeviceCallFrame& frame);
  // Posts the answer, `tries` times at most, 1 s apart.
  void post(const api::AnswerDeviceCallRequest& req, int tries);

  const Needs needs_;
  std::mutex flightMu_;  // guards inFlight_, refusing_ and answeredHook_
  int inFlight_ = 0;
  int refusing_ = 0;  // busy refusals being posted
  std::function<void(const std::string&)> answeredHook_;
  // What the delivery subscription reaches: these calls until they unsubscribe.
  struct Inbox {
    std::mutex mu;  // guards to; held while a delivery is handed over
    DeviceCalls* to = nullptr;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace quav::session::service
