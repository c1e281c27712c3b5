#include "app/caller/server/testing/accounts.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

namespace {

// The path's segment at that place ("/devices/v1/devices/<id>/revoke": 3 is the id).
std::string Segment(std::string_view path, size_t at) {
  std::vector<std::string_view> parts;
  for (size_t from = 1; from <= path.size();) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return at < parts.size() ? std::string(parts[at]) : std::string();
}

std::string BearerOf(const Request& r) {
  const std::string h = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return h.rfind(kBearer, 0) == 0 ? h.substr(kBearer.size()) : std::string();
}

template <class R>
R Read(const Request& r) {
  return api::FromJSON<R>(r.body);
}

std::shared_ptr<api::Account> Record(const Accounts::Account& a) {
  auto out = std::make_shared<api::Account>();
  out->ID = a.id;
  out->Username = a.username;
  out->DisplayName = a.display_name;
  out->CreatedAt = "2026-01-01T00:00:00.000Z";
  if (!a.mail.empty()) out->Email = a.mail;
  if (a.pronouns != 0) out->Pronouns = static_cast<api::Pronouns>(a.pronouns);
  return out;
}

}  // namespace

Accounts::Accounts(AccountServer& server, Options options)
    : server_(server), options_(std::move(options)), certify_(options_.certify_revokes) {
  Script();
}

void Accounts::Add(Account account) {
  std::lock_guard lock(mu_);
  accounts_[account.id] = std::move(account);
}

void Accounts::SetCertifyRevokes(bool certify) {
  std::lock_guard lock(mu_);
  certify_ = certify;
}

std::optional<Accounts::Account> Accounts::Find(const std::string& email) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : accounts_) {
    if (a.email == email) return a;
  }
  return std::nullopt;
}

std::vector<std::string> Accounts::Tokens() const {
  std::lock_guard lock(mu_);
  return token_order_;
}

bool Accounts::Ended(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && it->second.ended;
}

bool Accounts::AwaitEnded(const base::Context& ctx, const std::string& token) const {
  std::unique_lock lock(mu_);
  return base::Wait(ended_cv_, lock, ctx, [&] {
    auto it = tokens_.find(token);
    return it != tokens_.end() && it->second.ended;
  });
}

std::map<std::string, std::string> Accounts::Devices() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, d] : devices_) out[id] = d.name;
  return out;
}

bool Accounts::Revoked(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.revoked;
}

std::vector<api::ImportPersonalWorkRequest> Accounts::Imports() const {
  std::lock_guard lock(mu_);
  std::vector<api::ImportPersonalWorkRequest> out;
  for (const auto& r : imports_) out.push_back(*r);
  return out;
}

void Accounts::RefuseImports(std::string code, std::string field, std::string message) {
  std::lock_guard lock(mu_);
  refuse_code_ = std::move(code);
  refuse_field_ = std::move(field);
  refuse_message_ = std::move(message);
}

void Accounts::HoldMetasAfter(int reads) {
  std::lock_guard lock(mu_);
  hold_after_ = reads;
}

Reply Accounts::Refused(int status, const char* code, std::string message) const {
  return Reply::Refused(status, api::CodeFromString(code), std::move(message));
}

std::string Accounts::Issue(const std::string& account) {
  std::string token = fmt::format("tok_{}", token_order_.size() + 1);
  token_order_.push_back(token);
  tokens_[token] = Token{account, false};
  return token;
}

std::shared_ptr<api::AccountDeleting> Accounts::Deleting(const Account& a) {
  auto out = std::make_shared<api::AccountDeleting>();
  out->PurgeAt = options_.expires_at;
  out->RestoreUntil = options_.expires_at;
  out->Ticket = fmt::format("rt_{}", ++challenge_count_);
  tickets_[out->Ticket] = a.id;
  return out;
}

const Accounts::Account* Accounts::Caller(const Request& r) const {
  auto t = tokens_.find(BearerOf(r));
  if (t == tokens_.end() || t->second.ended) return nullptr;
  auto a = accounts_.find(t->second.account);
  return a == accounts_.end() ? nullptr : &a->second;
}

void Accounts::Frame(const std::function<bool(const Link&)>& to, const std::string& kind,
                     const std::string& key, const std::string& body) {
  std::vector<std::shared_ptr<Link>> links;
  api::FeedFrame frame;
  {
    std::lock_guard lock(mu_);
    links = links_;
    auto rec = std::make_shared<api::FeedRecord>();
    rec->Seq = ++seq_;
    rec->Kind = kind;
    rec->Key = key;
    rec->Body = body;
    frame.Records = std::vector<std::shared_ptr<api::FeedRecord>>{rec};
    frame.Head = seq_;
  }
  for (const auto& l : links) {
    if (l->Channels().count("devices") != 0 && (!to || to(*l))) l->Frame("devices", frame);
  }
}

void Accounts::Disconnect(const std::string& device) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    devices_[device].disconnected = true;
    links = links_;
  }
  for (const auto& l : links) {
    if (l->Opening().Param("device") == device) {
      l->Ended("devices", "FAILED_PRECONDITION", "", "this device is disconnected");
    }
  }
}

void Accounts::Control(const std::string& device, api::DeviceControl control) {
  api::LinkFrame body;
  body.Control = control;
  Frame(nullptr, "control", device, api::ToJSON(body));
}

void Accounts::Release(int64_t serial) {
  api::ReleaseFrame body;
  body.Serial = serial;
  Frame(nullptr, "release", "release", api::ToJSON(body));
}

void Accounts::Deliver(const std::string& device, const std::string& id, const std::string& kind,
                       const std::string& key, const std::string& body, const std::string& at) {
  api::DeliveryFrame d;
  d.ID = id;
  d.Kind = kind;
  d.Key = key;
  d.Body = body;
  d.At = at;
  Frame([device](const Link& l) { return l.Opening().Param("device") == device; }, "delivery", id,
        api::ToJSON(d));
}

void Accounts::Presence(const api::MemberPresence& presence) {
  Frame(nullptr, "presence", presence.AccountID, api::ToJSON(presence));
}

void Accounts::Script() {
  server_.On("identity", "CreateLoginSession", [this](const Request& r) {
    auto req = Read<api::CreateLoginSessionRequest>(r);
    std::lock_guard lock(mu_);
    for (const auto& [id, a] : accounts_) {
      if (a.email != req.Email || a.password != req.Password) continue;
      api::CreateLoginSessionResult out;
      out.Account = Record(a);
      out.ExpiresAt = options_.expires_at;
      if (!a.factor_code.empty()) {
        auto ch = std::make_shared<api::SignInChallenge>();
        ch->ID = fmt::format("ch_{}", ++challenge_count_);
        ch->Kind = "second_factor";
        ch->Methods = std::vector<std::string>{"totp"};
        ch->ExpiresAt = options_.expires_at;
        challenges_[ch->ID] = a.id;
        out.Challenge = ch;
        return Reply::Record(out);
      }
      if (a.deleting) {
        out.Deleting = Deleting(a);
        return Reply::Record(out);
      }
      out.Token = Issue(a.id);
      return Reply::Record(out);
    }
    return Refused(401, "UNAUTHENTICATED", "wrong email or password");
  });
  server_.On("identity", "CompleteSignIn", [this](const Request& r) {
    auto req = Read<api::CompleteSignInRequest>(r);
    std::lock_guard lock(mu_);
    auto ch = challenges_.find(req.Challenge);
    if (ch == challenges_.end()) return Refused(404, "NOT_FOUND", "no such challenge");
    const Account& a = accounts_[ch->second];
    if (req.Code != a.factor_code) return Refused(401, "UNAUTHENTICATED", "the code is wrong");
    challenges_.erase(ch);
    api::CompleteSignInResult out;
    out.Account = Record(a);
    out.RecoveryCodes = std::vector<std::string>{"rc-1", "rc-2"};
    if (a.deleting) {
      out.Deleting = Deleting(a);
      return Reply::Record(out);
    }
    out.Token = Issue(a.id);
    out.ExpiresAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "SendSignUpCode", [this](const Request&) {
    api::SendSignUpCodeResult out;
    out.ExpiresAt = options_.expires_at;
    out.ResendAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "SendPasswordResetCode", [this](const Request&) {
    api::SendPasswordResetCodeResult out;
    out.ExpiresAt = options_.expires_at;
    out.ResendAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "SignUp", [this](const Request& r) {
    auto req = Read<api::SignUpRequest>(r);
    std::lock_guard lock(mu_);
    for (const auto& [id, a] : accounts_) {
      if (a.email == req.Email) return Refused(409, "ALREADY_EXISTS", "the email has an account");
    }
    Account a;
    a.id = fmt::format("acc_new_{}", ++signups_);
    a.email = req.Email;
    a.password = req.Password;
    a.username = req.Username.value_or(a.id);
    a.display_name = req.DisplayName;
    a.mail = req.Email;
    api::SignUpResult out;
    out.Account = Record(a);
    accounts_[a.id] = std::move(a);
    return Reply::Record(out);
  });
  server_.On("identity", "ResetPassword", [this](const Request& r) {
    auto req = Read<api::ResetPasswordRequest>(r);
    std::lock_guard lock(mu_);
    for (auto& [id, a] : accounts_) {
      if (a.email != req.Email) continue;
      if (a.reset_code.empty() || req.Code != a.reset_code) break;
      a.password = req.NewPassword;
      a.reset_code.clear();
      api::ResetPasswordResult out;
      for (auto& [token, t] : tokens_) {
        if (t.account == id && !t.ended) {
          t.ended = true;
          ++out.Ended;
        }
      }
      ended_cv_.notify_all();
      return Reply::Record(out);
    }
    return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the reset code is wrong", "code");
  });
  server_.On("identity", "RestoreMyAccount", [this](const Request& r) {
    auto req = Read<api::RestoreMyAccountRequest>(r);
    std::lock_guard lock(mu_);
    auto t = tickets_.find(req.Ticket);
    if (t == tickets_.end()) return Refused(404, "NOT_FOUND", "no such restore ticket");
    Account& a = accounts_[t->second];
    tickets_.erase(t);
    a.deleting = false;
    api::RestoreMyAccountResult out;
    out.Account = Record(a);
    out.Token = Issue(a.id);
    out.ExpiresAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "SendSignInCode", [this](const Request&) {
    api::SendSignInCodeResult out;
    out.ExpiresAt = options_.expires_at;
    out.ResendAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "StartSecondFactor", [this](const Request&) {
    api::StartSecondFactorResult out;
    out.Secret = "JBSWY3DPEHPK3PXP";
    out.ExpiresAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "GetMe", [this](const Request& r) {
    std::lock_guard lock(mu_);
    const Account* a = Caller(r);
    if (a == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    api::GetMeResult out;
    out.Account = Record(*a);
    out.ExpiresAt = options_.expires_at;
    return Reply::Record(out);
  });
  server_.On("identity", "UpdateMe", [this](const Request& r) {
    auto req = Read<api::UpdateMeRequest>(r);
    std::lock_guard lock(mu_);
    const Account* caller = Caller(r);
    if (caller == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    Account& a = accounts_[caller->id];
    if (req.DisplayName) a.display_name = *req.DisplayName;
    if (req.Username) a.username = *req.Username;
    if (req.Email) a.mail = *req.Email;
    if (req.Pronouns) a.pronouns = static_cast<int64_t>(*req.Pronouns);
    api::UpdateMeResult out;
    out.Account = Record(a);
    return Reply::Record(out);
  });
  server_.On("identity", "EndLoginSession", [this](const Request& r) {
    std::lock_guard lock(mu_);
    auto t = tokens_.find(BearerOf(r));
    if (t == tokens_.end() || t->second.ended) {
      return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    }
    t->second.ended = true;
    ended_cv_.notify_all();
    return Reply::Json("{}");
  });
  server_.On("devices", "RegisterDevice", [this](const Request& r) {
    auto req = Read<api::RegisterDeviceRequest>(r);
    std::lock_guard lock(mu_);
    const Account* a = Caller(r);
    if (a == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    Device& d = devices_[req.ID];
    d.account = a->id;
    d.name = req.Name;
    d.revoked = false;
    api::RegisterDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = req.ID;
    out.Device->Name = req.Name;
    out.Device->State = api::DeviceState::ACTIVE;
    return Reply::Record(out);
  });
  server_.On("devices", "ReconnectDevice", [this](const Request& r) {
    const std::string id = Segment(r.path, 3);
    std::lock_guard lock(mu_);
    if (Caller(r) == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    devices_[id].disconnected = false;
    api::ControlDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = id;
    out.Device->Control = api::DeviceControl::NONE;
    return Reply::Record(out);
  });
  server_.On("devices", "RevokeDevice", [this](const Request& r) {
    const std::string id = Segment(r.path, 3);
    std::lock_guard lock(mu_);
    if (Caller(r) == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    auto d = devices_.find(id);
    if (d == devices_.end()) return Refused(404, "NOT_FOUND", "no such device");
    d->second.revoked = true;
    api::RevokeDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = id;
    out.Device->Name = d->second.name;
    out.Device->State = api::DeviceState::REVOKED;
    if (certify_) out.CompletionPolicy = api::RevokeCompletionPolicy::LOGIN_PROOF_DRAIN_V1;
    return Reply::Record(out);
  });
  server_.On("devices", "ReceivedDelivery", [](const Request&) { return Reply::Json("{}"); });
  server_.On("project", "ImportPersonalWork", [this](const Request& r) {
    auto req =
        std::make_shared<api::ImportPersonalWorkRequest>(Read<api::ImportPersonalWorkRequest>(r));
    std::lock_guard lock(mu_);
    if (Caller(r) == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
    if (!refuse_code_.empty()) {
      return Reply::Refused(409, api::CodeFromString(refuse_code_), refuse_message_, refuse_field_);
    }
    imports_.push_back(req);
    for (const auto& m : req->GetSessions()) {
      if (m) metas_.try_emplace(m->Session, hold_after_);
    }
    api::ImportPersonalWorkResult out;
    out.Renamed = std::vector<std::shared_ptr<api::ProjectRenamed>>{};
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = req->WriteMeta ? req->WriteMeta->CommandID : "";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Reply::Record(out);
  });
  server_.On("sessions", "GetSessionMeta", [this](const Request& r) {
    const std::string id = Segment(r.path, 3);
    std::lock_guard lock(mu_);
    auto m = metas_.find(id);
    if (m == metas_.end() || m->second-- > 0) return Refused(404, "NOT_FOUND", "no such session");
    api::GetSessionMetaResult out;
    out.Meta = std::make_shared<api::SessionMeta>();
    out.Meta->Session = id;
    return Reply::Record(out);
  });
  // A channel added to a link is refused as its opening would be.
  server_.On("devices", "ChangeLink", [this](const Request& r) {
    std::lock_guard lock(mu_);
    if (std::optional<Reply> refused = Barred(r, Segment(r.path, 3))) return *refused;
    return Reply::Json("{}");
  });
  AccountServer::LinkHooks hooks;
  hooks.gate = [this](const Request& r) -> std::optional<Reply> {
    std::lock_guard lock(mu_);
    return Barred(r, r.Param("device"));
  };
  hooks.opened = [this](const std::shared_ptr<Link>& link) {
    {
      std::lock_guard lock(mu_);
      links_.push_back(link);
    }
    if (link->Channels().count("devices") != 0) CatchUp(*link);
  };
  hooks.changed = [this](const std::shared_ptr<Link>& link, const api::ChangeLinkRequest& req) {
    if (req.Channel == "devices" && !req.Remove.value_or(false)) CatchUp(*link);
  };
  server_.SetLinkHooks(std::move(hooks));
}

std::optional<Reply> Accounts::Barred(const Request& r, const std::string& device) const {
  if (Caller(r) == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
  auto d = devices_.find(device);
  if (d != devices_.end() && d->second.revoked) {
    return Refused(401, "UNAUTHENTICATED", "this device was revoked");
  }
  if (d != devices_.end() && d->second.disconnected) {
    return Refused(412, "FAILED_PRECONDITION", "this device is disconnected");
  }
  return std::nullopt;
}

void Accounts::CatchUp(Link& link) {
  api::FeedFrame first;
  {
    std::lock_guard lock(mu_);
    first.Records = std::vector<std::shared_ptr<api::FeedRecord>>{};
    first.Head = seq_;
    first.Upto = seq_;
  }
  link.Frame("devices", first);
}

}  // namespace quav::server::testing
