// A stand-in account server for tests: every call fails "not served" until a test's own fake,
// derived from it, answers the calls it is about.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::port::testing {

class NotServedServer : public Server {
 public:
  ServerAnswer Call(const base::Context&, std::string_view, std::string_view,
                    const ServerCall&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::OfferAgentsResult> OfferAgents(const base::Context&, std::string_view,
                                                      std::string_view,
                                                      const api::OfferAgentsRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::AnswerDeviceCallResult> AnswerDeviceCall(
      const base::Context&, std::string_view, std::string_view,
      const api::AnswerDeviceCallRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::CompleteSignInResult> CompleteSignIn(
      const base::Context&, std::string_view, const api::CompleteSignInRequest&) override {
    throw base::Error("not served");
  }
  DeviceRecordList DeviceRecords(const base::Context&, std::string_view, std::string_view,
                                 std::string_view, std::string_view, std::string_view) override {
    throw base::Error("not served");
  }
  void FollowSessions(const base::Context&, std::string_view, std::string_view,
                      const std::vector<std::string>&, const FrameFn&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::GetAccountSecretaryResult> GetAccountSecretary(
      const base::Context&, std::string_view, std::string_view,
      const api::GetAccountSecretaryRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ImportPersonalWorkResult> ImportPersonalWork(
      const base::Context&, std::string_view, std::string_view,
      const api::ImportPersonalWorkRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::CreateLoginSessionResult> Login(
      const base::Context&, std::string_view, const api::CreateLoginSessionRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::EndLoginSessionResult> Logout(const base::Context&, std::string_view,
                                                     std::string_view,
                                                     const api::EndLoginSessionRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ReadSessionOpFileResult> ReadSessionOpFile(
      const base::Context&, std::string_view, std::string_view,
      const api::ReadSessionOpFileRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ReceivedDeliveryResult> ReceivedDelivery(
      const base::Context&, std::string_view, std::string_view,
      const api::ReceivedDeliveryRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ControlDeviceResult> ReconnectDevice(
      const base::Context&, std::string_view, std::string_view,
      const api::ControlDeviceRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::RegisterDeviceResult> RegisterDevice(
      const base::Context&, std::string_view, std::string_view,
      const api::RegisterDeviceRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ReportEndedTurnsResult> ReportEndedTurns(
      const base::Context&, std::string_view, std::string_view,
      const api::ReportEndedTurnsRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::ReportSecretaryResult> ReportSecretary(
      const base::Context&, std::string_view, std::string_view,
      const api::ReportSecretaryRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SessionOpResult> ReportSessionOp(
      const base::Context&, std::string_view, std::string_view,
      const api::ReportSessionOpRequest&) override {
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
  std::shared_ptr<api::ResetPasswordResult> ResetPassword(
      const base::Context&, std::string_view, const api::ResetPasswordRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::RestoreMyAccountResult> RestoreMyAccount(
      const base::Context&, std::string_view, const api::RestoreMyAccountRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SendPasswordResetCodeResult> SendPasswordResetCode(
      const base::Context&, std::string_view, const api::SendPasswordResetCodeRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SendSignInCodeResult> SendSignInCode(
      const base::Context&, std::string_view, const api::SendSignInCodeRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SendSignUpCodeResult> SendSignUpCode(
      const base::Context&, std::string_view, const api::SendSignUpCodeRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context&, std::string_view, std::string_view,
      const api::SetAccountSettingRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SignUpResult> SignUp(const base::Context&, std::string_view,
                                            const api::SignUpRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::StartSecondFactorResult> StartSecondFactor(
      const base::Context&, std::string_view, const api::StartSecondFactorRequest&) override {
    throw base::Error("not served");
  }
  void StreamFeed(const base::Context&, std::string_view, std::string_view, std::string_view,
                  int64_t, std::string_view, std::string_view, const FrameFn&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::SubmitPromptResult> SubmitPrompt(const base::Context&, std::string_view,
                                                        std::string_view,
                                                        const api::SubmitPromptRequest&) override {
    throw base::Error("not served");
  }
  std::shared_ptr<api::UpdateMeResult> UpdateMe(const base::Context&, std::string_view,
                                                std::string_view,
                                                const api::UpdateMeRequest&) override {
    throw base::Error("not served");
  }
  Uploaded UploadDeviceData(const base::Context&, std::string_view, std::string_view,
                            std::string_view, const DeviceBatch&) override {
    throw base::Error("not served");
  }
};

}  // namespace quav::port::testing
