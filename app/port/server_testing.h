// A stand-in account server for tests: every call fails "not served" until a test answers it.
// Route-bound calls (the typed ones and the modules' route calls) all reach Call, which a test
// answers by operation: Answer registers a record's answer for one, and a fake of its own that
// overrides Call finds a call's operation with OpOf. The calls that are not route-bound (the
// streams, the status report, the uploads) a fake overrides.
//
//   NotServedServer server;
//   server.Answer(ops::memory::ReportEndedTurns, [](const api::ReportEndedTurnsRequest& req) {
//     api::ReportEndedTurnsResult r;
//     ...
//     return r;
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_op.h"

namespace quav::port::testing {

class NotServedServer : public Server {
 public:
  // Answers a raw call the test has answered the operation of; any other fails "not served".
  ServerAnswer Call(const base::Context&, std::string_view, std::string_view,
                    const ServerCall& call) override {
    const routes::Op* op = OpOf(call);
    std::function<ServerAnswer(const ServerCall&)> answer;
    {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(op); op != nullptr && it != answers_.end()) answer = it->second;
    }
    if (!answer) throw base::Error("not served");
    return answer(call);
  }

  // Answers every call of the operation with fn's result record, given the request the call
  // carries as its body; for the operations that send one (not GET or DELETE).
  template <class Req, class Res>
  void Answer(routes::ServerOp<Req, Res> op,
              std::type_identity_t<std::function<Res(const Req&)>> fn) {
    if (op->Method == "GET" || op->Method == "DELETE") {
      throw base::Error("NotServedServer: " + op->Name.str() + " sends no body to read");
    }
    std::lock_guard lock(mu_);
    answers_[&*op] = [fn = std::move(fn)](const ServerCall& call) {
      return Answered(fn(RequestOf<Req>(call)));
    };
  }

  // The operation of the account server a raw call names by its method and path; null for none.
  static const routes::Op* OpOf(const ServerCall& call) {
    static const routes::Matcher matcher = routes::NewMatcher({routes::ServerServices});
    return matcher.Match(call.Method, call.Path);
  }
  // The request record a call carries as its body (the empty record for none).
  template <class Req>
  static Req RequestOf(const ServerCall& call) {
    return call.Body ? api::FromJSON<Req>(*call.Body) : Req{};
  }
  // A success whose body is the record.
  template <class Res>
  static ServerAnswer Answered(const Res& result) {
    return ServerAnswer{.Status = 200, .Body = api::ToJSON(result)};
  }

  DeviceRecordList DeviceRecords(const base::Context&, std::string_view, std::string_view,
                                 std::string_view, std::string_view, std::string_view) override {
    throw base::Error("not served");
  }
  void FollowSessions(const base::Context&, std::string_view, std::string_view,
                      const std::vector<std::string>&, const FrameFn&) override {
    throw base::Error("not served");
  }
  base::Duration ReportStatus(const base::Context&, std::string_view, std::string_view,
                              std::string_view,
                              const std::vector<std::shared_ptr<api::SessionStatusNow>>&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::AccountSettingResult> ResetAccountSetting(
      const base::Context&, std::string_view, std::string_view,
      const api::ResetAccountSettingRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context&, std::string_view, std::string_view,
      const api::SetAccountSettingRequest&) override {
    throw base::Error("not served");
  }
  void StreamFeed(const base::Context&, std::string_view, std::string_view, std::string_view,
                  int64_t, std::string_view, std::string_view, const FrameFn&) override {
    throw base::Error("not served");
  }
  Uploaded UploadDeviceData(const base::Context&, std::string_view, std::string_view,
                            std::string_view, const DeviceBatch&) override {
    throw base::Error("not served");
  }

 private:
  std::mutex mu_;  // guards answers_
  std::map<const routes::Op*, std::function<ServerAnswer(const ServerCall&)>> answers_;
};

}  // namespace quav::port::testing
