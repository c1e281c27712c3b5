// The account server as a caller hears it: a port that passes every call to another one and,
// after each raw call that returned, tells a hook the server and the answer. Every route-bound
// call goes through the raw call, so the hook hears those too; the other calls (streams, device
// records, the status report, the account settings) pass untouched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/server.h"

namespace quav::port {

class Heard : public Server {
 public:
  using Hook = std::function<void(std::string_view server, const ServerAnswer& answer)>;

  Heard(Server& real, Hook heard) : real_(real), heard_(std::move(heard)) {}

  ServerAnswer Call(const base::Context& ctx, std::string_view server, std::string_view token,
                    const ServerCall& call) override {
    ServerAnswer a = real_.Call(ctx, server, token, call);
    heard_(server, a);
    return a;
  }
  DeviceRecordList DeviceRecords(const base::Context& ctx, std::string_view server,
                                 std::string_view token, std::string_view device_id,
                                 std::string_view kind, std::string_view key) override {
    return real_.DeviceRecords(ctx, server, token, device_id, kind, key);
  }
  void FollowSessions(const base::Context& ctx, std::string_view server, std::string_view token,
                      const std::vector<std::string>& sessions, const FrameFn& frame) override {
    real_.FollowSessions(ctx, server, token, sessions, frame);
  }
  base::Duration ReportStatus(
      const base::Context& ctx, std::string_view server, std::string_view token,
      std::string_view device_id,
      const std::vector<std::shared_ptr<api::SessionStatusNow>>& statuses) override {
    return real_.ReportStatus(ctx, server, token, device_id, statuses);
  }
  std::shared_ptr<api::AccountSettingResult> ResetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ResetAccountSettingRequest& req) override {
    return real_.ResetAccountSetting(ctx, server, token, req);
  }
  std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::SetAccountSettingRequest& req) override {
    return real_.SetAccountSetting(ctx, server, token, req);
  }
  void StreamFeed(const base::Context& ctx, std::string_view server, std::string_view token,
                  std::string_view feed, int64_t after, std::string_view resume,
                  std::string_view device_id, const FrameFn& frame) override {
    real_.StreamFeed(ctx, server, token, feed, after, resume, device_id, frame);
  }
  Uploaded UploadDeviceData(const base::Context& ctx, std::string_view server,
                            std::string_view token, std::string_view device_id,
                            const DeviceBatch& batch) override {
    return real_.UploadDeviceData(ctx, server, token, device_id, batch);
  }

 private:
  Server& real_;
  const Hook heard_;
};

}  // namespace quav::port
