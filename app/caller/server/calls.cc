// The typed calls: each binds its request to the route table's operation and reads the result
// record from a JSON exchange.
#include <memory>
#include <string_view>

#include "app/caller/server/client.h"
#include "app/caller/server/internal.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::server {

// The one path behind every call below: bind the request, exchange it, read the answer into a new
// Res. Failures of Bind and Exchange pass through unchanged; only a body that cannot be read is
// turned into another error here. The template is defined in this source file, so it can be used
// only for the record types instantiated here. The result is never null.
template <class Res, class Req>
std::shared_ptr<Res> Client::Typed(const base::Context& ctx, std::string_view server,
                                   std::string_view token, const routes::Op& op, const Req& req,
                                   size_t limit) {
  // Binding comes first, so a request lacking a part of its path fails before anything is sent: an
  // empty ReceivedDeliveryRequest gives "ReceivedDelivery needs id".
  routes::Bound bound = op.Bind(req);
  // The HTTP method comes from the route table and the path and body from the binding, so a
  // changed route needs no change in the calls below.
  std::string body = Exchange(ctx, op.Method, server, bound.path, token, bound.body, limit);
  auto res = std::make_shared<Res>();
  try {
    // Res must carry a kDescription, which tells ReadJSON how to fill it. The record is filled in
    // place, so a failure midway leaves it half filled; it must not be handed out then.
    api::model::ReadJSON(body, Res::kDescription, res.get());
  } catch (const std::exception&) {
    // The host is taken from the same server and path the exchange used, so the error names where
    // the answer came from. std::current_exception() hands on the reading failure as the cause and
    // is meaningful only inside this handler.
    internal::Unreadable(internal::HostOf(internal::Address(server, bound.path)),
                         std::current_exception());
  }
  return res;
}

namespace {
using internal::kAnswerLimit;
using internal::Ops;
}  // namespace

// The calls from here to ResetPassword take no token and hand Typed an empty one: they serve a
// caller who has no login yet. Ops() yields pointers into the route table, and the entry must be
// set, as it is dereferenced without a check.
std::shared_ptr<api::SignUpResult> Client::SignUp(const base::Context& ctx, std::string_view server,
                                                  const api::SignUpRequest& req) {
  return Typed<api::SignUpResult>(ctx, server, "", *Ops().SignUp, req, kAnswerLimit);
}

std::shared_ptr<api::SendSignUpCodeResult> Client::SendSignUpCode(
    const base::Context& ctx, std::string_view server, const api::SendSignUpCodeRequest& req) {
  return Typed<api::SendSignUpCodeResult>(ctx, server, "", *Ops().SendSignUpCode, req,
                                          kAnswerLimit);
}

std::shared_ptr<api::CompleteSignInResult> Client::CompleteSignIn(
    const base::Context& ctx, std::string_view server, const api::CompleteSignInRequest& req) {
  return Typed<api::CompleteSignInResult>(ctx, server, "", *Ops().CompleteSignIn, req,
                                          kAnswerLimit);
}

std::shared_ptr<api::RestoreMyAccountResult> Client::RestoreMyAccount(
    const base::Context& ctx, std::string_view server, const api::RestoreMyAccountRequest& req) {
  return Typed<api::RestoreMyAccountResult>(ctx, server, "", *Ops().RestoreMyAccount, req,
                                            kAnswerLimit);
}

// Belongs to the group without a token, as does ResetPassword further down.
std::shared_ptr<api::SendPasswordResetCodeResult> Client::SendPasswordResetCode(
    const base::Context& ctx, std::string_view server,
    const api::SendPasswordResetCodeRequest& req) {
  return Typed<api::SendPasswordResetCodeResult>(ctx, server, "", *Ops().SendPasswordResetCode, req,
                                                 kAnswerLimit);
}

std::shared_ptr<api::SendSignInCodeResult> Client::SendSignInCode(
    const base::Context& ctx, std::string_view server, const api::SendSignInCodeRequest& req) {
  return Typed<api::SendSignInCodeResult>(ctx, server, "", *Ops().SendSignInCode, req,
                                          kAnswerLimit);
}

std::shared_ptr<api::StartSecondFactorResult> Client::StartSecondFactor(
    const base::Context& ctx, std::string_view server, const api::StartSecondFactorRequest& req) {
  return Typed<api::StartSecondFactorResult>(ctx, server, "", *Ops().StartSecondFactor, req,
                                             kAnswerLimit);
}

// The operation is called Login while its records are named CreateLoginSession. Every operation
// has the one type routes::Op, so the compiler does not notice a result record paired with the
// wrong operation; the mistake shows only when an answer is read.
std::shared_ptr<api::CreateLoginSessionResult> Client::Login(
    const base::Context& ctx, std::string_view server, const api::CreateLoginSessionRequest& req) {
  return Typed<api::CreateLoginSessionResult>(ctx, server, "", *Ops().Login, req, kAnswerLimit);
}

std::shared_ptr<api::ResetPasswordResult> Client::ResetPassword(
    const base::Context& ctx, std::string_view server, const api::ResetPasswordRequest& req) {
  return Typed<api::ResetPasswordResult>(ctx, server, "", *Ops().ResetPassword, req, kAnswerLimit);
}

// From here on each call takes the caller's token and passes it on as given; nothing in these
// functions stores or renews it. The records of this one are named EndLoginSession.
std::shared_ptr<api::EndLoginSessionResult> Client::Logout(const base::Context& ctx,
                                                           std::string_view server,
                                                           std::string_view token,
                                                           const api::EndLoginSessionRequest& req) {
  return Typed<api::EndLoginSessionResult>(ctx, server, token, *Ops().Logout, req, kAnswerLimit);
}

std::shared_ptr<api::UpdateMeResult> Client::UpdateMe(const base::Context& ctx,
                                                      std::string_view server,
                                                      std::string_view token,
                                                      const api::UpdateMeRequest& req) {
  return Typed<api::UpdateMeResult>(ctx, server, token, *Ops().UpdateMe, req, kAnswerLimit);
}

std::shared_ptr<api::RegisterDeviceResult> Client::RegisterDevice(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::RegisterDeviceRequest& req) {
  return Typed<api::RegisterDeviceResult>(ctx, server, token, *Ops().RegisterDevice, req,
                                          kAnswerLimit);
}

// Uses the ControlDevice records, which are not named after the operation; the route is chosen by
// Ops().ReconnectDevice alone.
std::shared_ptr<api::ControlDeviceResult> Client::ReconnectDevice(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ControlDeviceRequest& req) {
  return Typed<api::ControlDeviceResult>(ctx, server, token, *Ops().ReconnectDevice, req,
                                         kAnswerLimit);
}

// Two fields of the request go into the path: the ID "dev 1" and the Delivery "dl_9" give
// /devices/v1/devices/dev%201/deliveries/dl_9/received. The binding does the escaping, so callers
// pass the plain values.
std::shared_ptr<api::ReceivedDeliveryResult> Client::ReceivedDelivery(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ReceivedDeliveryRequest& req) {
  return Typed<api::ReceivedDeliveryResult>(ctx, server, token, *Ops().ReceivedDelivery, req,
                                            kAnswerLimit);
}

std::shared_ptr<api::AnswerDeviceCallResult> Client::AnswerDeviceCall(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::AnswerDeviceCallRequest& req) {
  return Typed<api::AnswerDeviceCallResult>(ctx, server, token, *Ops().AnswerDeviceCall, req,
                                            kAnswerLimit);
}

std::shared_ptr<api::ReportSecretaryResult> Client::ReportSecretary(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ReportSecretaryRequest& req) {
  return Typed<api::ReportSecretaryResult>(ctx, server, token, *Ops().ReportSecretary, req,
                                           kAnswerLimit);
}

// A read goes through Typed like the calls that change something: its request record is bound in
// the same way, and the route table decides how it is sent.
std::shared_ptr<api::GetAccountSecretaryResult> Client::GetAccountSecretary(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::GetAccountSecretaryRequest& req) {
  return Typed<api::GetAccountSecretaryResult>(ctx, server, token, *Ops().GetAccountSecretary, req,
                                               kAnswerLimit);
}

std::shared_ptr<api::OfferAgentsResult> Client::OfferAgents(const base::Context& ctx,
                                                            std::string_view server,
                                                            std::string_view token,
                                                            const api::OfferAgentsRequest& req) {
  return Typed<api::OfferAgentsResult>(ctx, server, token, *Ops().OfferAgents, req, kAnswerLimit);
}

std::shared_ptr<api::ImportPersonalWorkResult> Client::ImportPersonalWork(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ImportPersonalWorkRequest& req) {
  return Typed<api::ImportPersonalWorkResult>(ctx, server, token, *Ops().ImportPersonalWork, req,
                                              kAnswerLimit);
}

// The answer is a SessionOpResult, without the "Report" of the operation and its request.
std::shared_ptr<api::SessionOpResult> Client::ReportSessionOp(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ReportSessionOpRequest& req) {
  return Typed<api::SessionOpResult>(ctx, server, token, *Ops().ReportSessionOp, req, kAnswerLimit);
}

// The one call with a limit of its own, kOpFileLimit in place of kAnswerLimit, because its answer
// carries a file. Bringing it in line with the others would change how large a file can be read.
std::shared_ptr<api::ReadSessionOpFileResult> Client::ReadSessionOpFile(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ReadSessionOpFileRequest& req) {
  return Typed<api::ReadSessionOpFileResult>(ctx, server, token, *Ops().ReadSessionOpFile, req,
                                             internal::kOpFileLimit);
}

// Although the path names a device, the operation belongs to the memory service: ID "dev_1" gives
// /memory/v1/devices/dev_1/prompts.
std::shared_ptr<api::SubmitPromptResult> Client::SubmitPrompt(const base::Context& ctx,
                                                              std::string_view server,
                                                              std::string_view token,
                                                              const api::SubmitPromptRequest& req) {
  return Typed<api::SubmitPromptResult>(ctx, server, token, *Ops().SubmitPrompt, req, kAnswerLimit);
}

// A further call of this kind needs a result record with a kDescription, an entry in Ops(), and a
// choice of limit; the exchange and the error handling come with Typed.
std::shared_ptr<api::ReportEndedTurnsResult> Client::ReportEndedTurns(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ReportEndedTurnsRequest& req) {
  return Typed<api::ReportEndedTurnsResult>(ctx, server, token, *Ops().ReportEndedTurns, req,
                                            kAnswerLimit);
}

}  // namespace quav::server
