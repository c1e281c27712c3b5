// The account server as the host's modules see it. The account server client implements Server
// and TokenRejections; the records copy engine wraps Server to note that the server answers.
//
// Every failure of a call is one of the records of app/port/errors.h, a failure of the caller's
// callback, or the context's own. The typed calls take and give the request and result records
// of the route-table operation they name, whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::api {
struct AnswerDeviceCallRequest;
struct AnswerDeviceCallResult;
struct CompleteSignInRequest;
struct CompleteSignInResult;
struct GetAccountSecretaryRequest;
struct GetAccountSecretaryResult;
struct ImportPersonalWorkRequest;
struct ImportPersonalWorkResult;
struct CreateLoginSessionRequest;
struct CreateLoginSessionResult;
struct EndLoginSessionRequest;
struct EndLoginSessionResult;
struct OfferAgentsRequest;
struct OfferAgentsResult;
struct ReadSessionOpFileRequest;
struct ReadSessionOpFileResult;
struct ReceivedDeliveryRequest;
struct ReceivedDeliveryResult;
struct ControlDeviceRequest;
struct ControlDeviceResult;
struct RegisterDeviceRequest;
struct RegisterDeviceResult;
struct ReportEndedTurnsRequest;
struct ReportEndedTurnsResult;
struct ReportSecretaryRequest;
struct ReportSecretaryResult;
struct ReportSessionOpRequest;
struct SessionOpResult;
struct ResetAccountSettingRequest;
struct SetAccountSettingRequest;
struct AccountSettingResult;
struct ResetPasswordRequest;
struct ResetPasswordResult;
struct RestoreMyAccountRequest;
struct RestoreMyAccountResult;
struct SendPasswordResetCodeRequest;
struct SendPasswordResetCodeResult;
struct SendSignInCodeRequest;
struct SendSignInCodeResult;
struct SendSignUpCodeRequest;
struct SendSignUpCodeResult;
struct SignUpRequest;
struct SignUpResult;
struct StartSecondFactorRequest;
struct StartSecondFactorResult;
struct SubmitPromptRequest;
struct SubmitPromptResult;
struct UpdateMeRequest;
struct UpdateMeResult;
struct FeedFrame;
struct SessionStatusNow;
}  // namespace quav::api

namespace quav::port {

// One signed-in account on this device, as the account link keeps it.
struct Login {
  std::string Server{};  // the account server's address
  std::string Token{};   // the login token
  std::string AccountID{};
  std::string Username{};
  bool Registered = false;  // this device is registered with the account
  bool CutOff = false;      // true while the device link is disconnected
  std::string Epoch{};      // the upload epoch, decimal text
};

// One raw call, to pass an operation through.
struct ServerCall {
  std::string Method{};
  std::string Path{};                 // below the server's address
  std::optional<std::string> Body{};  // none for no body
};

struct ServerAnswer {
  int Status = 0;
  std::string Body{};
  // The feed positions the answer reports (each above 0), by feed name; filled for a success
  // only, empty when the answer reports none.
  std::map<std::string, int64_t> Positions{};
};

// The JSON member names of the upload records are in the comments.
struct DeviceMessage {
  std::string Session{};  // "session": the session id
  std::string Message{};  // "message": the message's JSON
};

struct DeviceTurn {
  std::string Session{};  // "session"
  std::string Turn{};     // "turn": the turn's JSON
};

struct DeviceRequest {
  std::string Session{};  // "session"
  std::string Request{};  // "request": the held request's JSON
};

// A record of that kind that was removed.
struct RemovedRecord {
  std::string Kind{};  // "kind"
  std::string ID{};    // "id"
};

// One upload of this device's session data.
struct DeviceBatch {
  std::vector<std::string> Sessions{};  // JSON session records
  std::vector<DeviceMessage> Messages{};
  std::vector<RemovedRecord> Removed{};
  std::vector<DeviceTurn> Turns{};
  std::vector<DeviceRequest> Requests{};
  std::vector<std::string> Events{};  // JSON event records
};

// The marks the server acknowledges for one session.
struct SessionAck {
  std::string Session{};
  int64_t Messages = 0;
  int64_t Turns = 0;
  int64_t Requests = 0;
};

struct Uploaded {
  int64_t Stored = 0;
  int64_t Removed = 0;
  std::vector<SessionAck> Acks{};
};

// This device's uploaded records of one kind.
struct DeviceRecordList {
  std::vector<std::string> Records{};        // JSON records
  std::optional<base::Time> LastUploadAt{};  // absent when nothing was uploaded
};

// Receives every feed frame of a stream; a failure it throws ends the stream with that failure.
using FrameFn = std::function<void(const api::FeedFrame&)>;

// The account server. Every call names the server's address; all but the sign-in calls a login
// token. Calls may run on several tasks at once.
class Server {
 public:
  virtual ~Server() = default;

  // devices AnswerDeviceCall.
  virtual std::shared_ptr<api::AnswerDeviceCallResult> AnswerDeviceCall(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::AnswerDeviceCallRequest& req) = 0;
  // One raw call. A refusal in the server's own envelope is an answer (its status and body, to
  // be passed on unchanged); a non-success answer without it, or none, fails with NotServed or
  // Unreachable.
  virtual ServerAnswer Call(const base::Context& ctx, std::string_view server,
                            std::string_view token, const ServerCall& call) = 0;
  // identity CompleteSignIn.
  virtual std::shared_ptr<api::CompleteSignInResult> CompleteSignIn(
      const base::Context& ctx, std::string_view server, const api::CompleteSignInRequest& req) = 0;
  // This device's uploaded records of a kind: "session" (key: a project to filter by, or empty)
  // or "message" (key: the session id); another kind is refused before any call.
  virtual DeviceRecordList DeviceRecords(const base::Context& ctx, std::string_view server,
                                         std::string_view token, std::string_view device_id,
                                         std::string_view kind, std::string_view key) = 0;
  // Follows the sessions on the "viewer" channel of an open device link of this token; throws
  // when the channel ends, as StreamFeed does, and at once (wrapping ErrNoAnswer) when no link
  // of this token is open.
  virtual void FollowSessions(const base::Context& ctx, std::string_view server,
                              std::string_view token, const std::vector<std::string>& sessions,
                              const FrameFn& frame) = 0;
  // devices GetAccountSecretary.
  virtual std::shared_ptr<api::GetAccountSecretaryResult> GetAccountSecretary(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::GetAccountSecretaryRequest& req) = 0;
  // project ImportPersonalWork.
  virtual std::shared_ptr<api::ImportPersonalWorkResult> ImportPersonalWork(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ImportPersonalWorkRequest& req) = 0;
  // identity CreateLoginSession: signs in (no token yet).
  virtual std::shared_ptr<api::CreateLoginSessionResult> Login(
      const base::Context& ctx, std::string_view server,
      const api::CreateLoginSessionRequest& req) = 0;
  // identity EndLoginSession.
  virtual std::shared_ptr<api::EndLoginSessionResult> Logout(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::EndLoginSessionRequest& req) = 0;
  // sessions OfferAgents.
  virtual std::shared_ptr<api::OfferAgentsResult> OfferAgents(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::OfferAgentsRequest& req) = 0;
  // sessions ReadSessionOpFile.
  virtual std::shared_ptr<api::ReadSessionOpFileResult> ReadSessionOpFile(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ReadSessionOpFileRequest& req) = 0;
  // devices ReceivedDelivery.
  virtual std::shared_ptr<api::ReceivedDeliveryResult> ReceivedDelivery(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ReceivedDeliveryRequest& req) = 0;
  // devices ReconnectDevice.
  virtual std::shared_ptr<api::ControlDeviceResult> ReconnectDevice(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ControlDeviceRequest& req) = 0;
  // devices RegisterDevice.
  virtual std::shared_ptr<api::RegisterDeviceResult> RegisterDevice(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::RegisterDeviceRequest& req) = 0;
  // memory ReportEndedTurns.
  virtual std::shared_ptr<api::ReportEndedTurnsResult> ReportEndedTurns(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ReportEndedTurnsRequest& req) = 0;
  // devices ReportSecretary.
  virtual std::shared_ptr<api::ReportSecretaryResult> ReportSecretary(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ReportSecretaryRequest& req) = 0;
  // sessions ReportSessionOp.
  virtual std::shared_ptr<api::SessionOpResult> ReportSessionOp(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ReportSessionOpRequest& req) = 0;
  // Reports the statuses of this device's sessions; gives the server's keep_ms.
  virtual base::Duration ReportStatus(
      const base::Context& ctx, std::string_view server, std::string_view token,
      std::string_view device_id,
      const std::vector<std::shared_ptr<api::SessionStatusNow>>& statuses) = 0;
  // Resets one account setting through the service that owns it.
  virtual std::shared_ptr<api::AccountSettingResult> ResetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ResetAccountSettingRequest& req) = 0;
  // identity ResetPassword.
  virtual std::shared_ptr<api::ResetPasswordResult> ResetPassword(
      const base::Context& ctx, std::string_view server, const api::ResetPasswordRequest& req) = 0;
  // identity RestoreMyAccount.
  virtual std::shared_ptr<api::RestoreMyAccountResult> RestoreMyAccount(
      const base::Context& ctx, std::string_view server,
      const api::RestoreMyAccountRequest& req) = 0;
  // identity SendPasswordResetCode.
  virtual std::shared_ptr<api::SendPasswordResetCodeResult> SendPasswordResetCode(
      const base::Context& ctx, std::string_view server,
      const api::SendPasswordResetCodeRequest& req) = 0;
  // identity SendSignInCode.
  virtual std::shared_ptr<api::SendSignInCodeResult> SendSignInCode(
      const base::Context& ctx, std::string_view server, const api::SendSignInCodeRequest& req) = 0;
  // identity SendSignUpCode.
  virtual std::shared_ptr<api::SendSignUpCodeResult> SendSignUpCode(
      const base::Context& ctx, std::string_view server, const api::SendSignUpCodeRequest& req) = 0;
  // Sets one account setting through the service that owns it.
  virtual std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::SetAccountSettingRequest& req) = 0;
  // identity SignUp.
  virtual std::shared_ptr<api::SignUpResult> SignUp(const base::Context& ctx,
                                                    std::string_view server,
                                                    const api::SignUpRequest& req) = 0;
  // identity StartSecondFactor.
  virtual std::shared_ptr<api::StartSecondFactorResult> StartSecondFactor(
      const base::Context& ctx, std::string_view server,
      const api::StartSecondFactorRequest& req) = 0;
  // Follows one feed, carried as a channel of this device's link, from after the position (0:
  // from the start); resume is the mark the caller kept from the frames' resume while the
  // feed's first full read ran (empty for none). The device id is required and an unknown feed
  // is refused. Never returns normally: it throws when the channel ends, with the stream's
  // failure (ReconnectAfter when the server named a time to come back), the callback's, or the
  // context's.
  virtual void StreamFeed(const base::Context& ctx, std::string_view server, std::string_view token,
                          std::string_view feed, int64_t after, std::string_view resume,
                          std::string_view device_id, const FrameFn& frame) = 0;
  // memory SubmitPrompt.
  virtual std::shared_ptr<api::SubmitPromptResult> SubmitPrompt(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::SubmitPromptRequest& req) = 0;
  // identity UpdateMe.
  virtual std::shared_ptr<api::UpdateMeResult> UpdateMe(const base::Context& ctx,
                                                        std::string_view server,
                                                        std::string_view token,
                                                        const api::UpdateMeRequest& req) = 0;
  // Uploads one batch of this device's session data.
  virtual Uploaded UploadDeviceData(const base::Context& ctx, std::string_view server,
                                    std::string_view token, std::string_view device_id,
                                    const DeviceBatch& batch) = 0;
};

// Called with the refused login token and the server's message.
using RejectedFn = std::function<void(std::string_view token, std::string_view message)>;

// Tells the account link when the server refuses a login token.
class TokenRejections {
 public:
  virtual ~TokenRejections() = default;
  // Registers the one callback, replacing an earlier one. The client calls it whenever a call
  // made with a token fails with a ServerError of code UNAUTHENTICATED; the call's failure is
  // still returned to its caller.
  virtual void OnRejected(RejectedFn fn) = 0;
};

}  // namespace quav::port
