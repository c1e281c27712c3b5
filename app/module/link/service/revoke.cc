// The revoke of one device of the account, in two stored steps around the server's call: a
// reservation of the command id holding the intent (the login it is made for and the target),
// completed only by an answer that certifies that the revocation completed under the login-proof
// drain policy. A command whose outcome stayed uncertain is never sent again under its id.
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"

namespace quav::link::service {

namespace {

// The stored member, as JSON: the quoted policy, byte for byte.
constexpr std::string_view kPolicyJSON = "\"login-proof-drain-v1\"";

// What the reservation holds: the login it is made for and the target, never the token itself.
struct revokeIntent {
  std::string operation = "revoke-device-v1";
  std::string server;
  std::string account;
  std::string host;
  std::string device;
  std::string login_sha;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"operation", &revokeIntent::operation},
      base::record_json::Member{"server", &revokeIntent::server},
      base::record_json::Member{"account", &revokeIntent::account},
      base::record_json::Member{"host", &revokeIntent::host},
      base::record_json::Member{"device", &revokeIntent::device},
      base::record_json::Member{"login_sha", &revokeIntent::login_sha},
  };
};

// The completed receipt's body: the result's members and the policy the server certified.
std::string StoredRevokeResult(const api::RevokeAccountDeviceResult& r) {
  std::string body = api::ToJSON(r);
  // The result is an object: the policy member goes before its closing brace.
  body.pop_back();
  if (body.size() > 1) body += ",";
  body += "\"_revoke_completion_policy\":" + std::string(kPolicyJSON) + "}";
  return body;
}

// The policy member of a stored body as it is written there (its JSON text); empty when it has
// none or the body is no object.
std::string PolicyMember(std::string_view body) {
  try {
    base::json::Reader r(body);
    if (r.Next() != base::json::Token::kBeginObject) return "";
    while (r.Next() == base::json::Token::kString) {
      const std::string key = r.Str();
      const size_t from = r.Offset();
      r.SkipValue();
      if (key != "_revoke_completion_policy") continue;
      std::string_view raw = body.substr(from, r.Offset() - from);
      while (!raw.empty() && (raw.front() == ':' || raw.front() == ' ' || raw.front() == '\t' ||
                              raw.front() == '\n' || raw.front() == '\r')) {
        raw.remove_prefix(1);
      }
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                              raw.back() == '\r')) {
        raw.remove_suffix(1);
      }
      return std::string(raw);
    }
  } catch (const std::exception&) {
  }
  return "";
}

// Refuses a stored body that does not certify the revocation of the target under this command.
api::RevokeAccountDeviceResult Certified(const std::string& body, std::string_view command_id,
                                         std::string_view target) {
  // Read as it was kept: a replay's answer must still be the one applied here.
  api::RevokeAccountDeviceResult r =
      hostcontract::Stored<api::RevokeAccountDeviceResult>(kStoredAs, body);
  if (PolicyMember(body) != kPolicyJSON || !r.Device || r.Device->ID != target || !r.Receipt ||
      r.Receipt->Outcome != api::WriteOutcome::APPLIED || r.Receipt->CommandID != command_id) {
    throw fail::LinkStoredRevokeReceiptUncertified();
  }
  return r;
}

}  // namespace

api::RevokeAccountDeviceResult Service::RevokeDevice(const base::Context& ctx,
                                                     const api::RevokeAccountDeviceRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::string payload = api::ToJSON(req);
  const hostcontract::Receipts receipts = LinkReceipts(st_);
  if (std::optional<store::Result> stored = receipts.Lookup(command_id, payload)) {
    api::RevokeAccountDeviceResult r = Certified(stored->Body, command_id, req.ID);
    Replayed(r.Receipt);
    return r;
  }
  const login at = signedIn();
  revokeIntent intent;
  intent.server = at.Server;
  intent.account = at.AccountID;
  intent.host = st_->DeviceID();
  intent.device = req.ID;
  intent.login_sha = base::Sha256Hex(at.Token);
  const std::string intent_json = base::record_json::Encode(intent);

  auto same_login = [&](store::Tx& tx) {
    std::optional<login> row = get(tx);
    if (!row || row->Token != at.Token || row->Server != at.Server ||
        row->AccountID != at.AccountID) {
      throw fail::LinkHostSignedAnotherAccountMeanwhile();
    }
    return *row;
  };
  const store::Result reserved = receipts.Reserve(command_id, payload, [&](store::Tx& tx) {
    same_login(tx);
    return intent_json;
  });
  if (reserved.Replayed) {
    api::RevokeAccountDeviceResult r = Certified(reserved.Body, command_id, req.ID);
    Replayed(r.Receipt);
    return r;
  }

  api::RevokeDeviceRequest call;
  call.ID = req.ID;
  auto answer = Mapped(
      [&] { return *opt_.Server->RevokeDevice(callContext(ctx), at.Server, at.Token, call); });
  if (!answer.Device || answer.Device->ID != req.ID ||
      answer.CompletionPolicy.value_or(api::RevokeCompletionPolicy::UNSPECIFIED) !=
          api::RevokeCompletionPolicy::LOGIN_PROOF_DRAIN_V1) {
    throw fail::LinkServerRevokeUncertified();
  }

  bool here = false;
  const store::Result completed =
      receipts.CompleteReserved(command_id, payload, intent_json, [&](store::Tx& tx) {
        login row = same_login(tx);
        if (req.ID == st_->DeviceID()) {
          row.Registered = false;
          row.Rejected = "this device was revoked";
          put(tx, row);
          here = true;
        }
        api::RevokeAccountDeviceResult kept;
        kept.Device = answer.Device;
        kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
        return StoredRevokeResult(kept);
      });
  api::RevokeAccountDeviceResult r = Certified(completed.Body, command_id, req.ID);
  if (completed.Replayed) Replayed(r.Receipt);
  if (here) loginEnded();
  return r;
}

}  // namespace quav::link::service
