/*
 * Answers an AccountServer's identity, devices, project and sessions operations from one in-memory
 * State behind a single mutex. The scripted handlers and the Accounts object share that State, so
 * what a test sets through Accounts shows in the next answer, and what a client does can be read
 * back. A sign-in issues a token, Caller traces later requests from bearer token to account, and a
 * link must pass Barred before its devices channel gets CatchUp's first frame. Feed records are
 * numbered under the mutex, but frames and channel endings go out after it is released, from a
 * copied list of links.
 */
#include "app/caller/server/testing/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// Tests for the prefix at position 0 only, so "Bearer tok_1" gives "tok_1", while a missing header
// or another scheme gives an empty string. Issue never makes an empty token, so the lookups that
// follow then find nothing.
std::string BearerOf(const Request& r) {
  const std::string h = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return h.rfind(kBearer, 0) == 0 ? h.substr(kBearer.size()) : std::string();
}

template <class R>
R Read(const Request& r) {
  return api::FromJSON<R>(r.body);
}

// Builds the wire form of an account. The e-mail shown is the profile's `mail`, not the sign-in
// `email`, and both it and the pronouns stay unset when the account names none. The password,
// factor code and reset code are left out.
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

// The mutex is not recursive, which splits the methods in two: those marked REQUIRES expect the
// caller to hold mu, while Frame and CatchUp lock it themselves and would deadlock if called with
// it held.
struct Accounts::State {
  explicit State(Options o) : options(std::move(o)), certify(options.certify_revokes) {}

  Reply Refused(int status, const char* code, std::string message) const;
  // The account of a request's bearer token; null when it has none that is valid.
  // REQUIRES: mu held.
  const Account* Caller(const Request& r) const;
  // The refusal of a link or a channel of the device for the request's token; none when it may
  // have one. REQUIRES: mu held.
  std::optional<Reply> Barred(const Request& r, const std::string& device) const;
  // A token issued to the account.  REQUIRES: mu held.
  std::string Issue(const std::string& account);
  // The deletion a sign-in of the account is answered with, its ticket kept. REQUIRES: mu held.
  std::shared_ptr<api::AccountDeleting> Deleting(const Account& a);
  // The devices channel's first frame, up to the feed's head.
  void CatchUp(Link& link);
  // A record on the devices feed of the open links that `to` (called with mu held) takes; all of
  // them when it is empty.
  void Frame(const std::function<bool(const Link&)>& to, const std::string& kind,
             const std::string& key, const std::string& body);
  // The feed's next record. REQUIRES: mu held.
  std::shared_ptr<api::FeedRecord> NextRecord(const std::string& kind, const std::string& key,
                                              std::string body);
  // The account whose token opened the link; null when no token issued here did.
  // REQUIRES: mu held.
  const std::string* AccountOf(const Link& link) const;
  // Scripts the server's operations and device link hooks on the state.
  static void Script(AccountServer& server, const std::shared_ptr<State>& s);
  // Scripts the account's own reads and edits of its devices and picture.
  static void ScriptOwn(AccountServer& server, const std::shared_ptr<State>& s);
  // Ends the devices channels of the device's links as disconnected.
  static void Cut(const std::vector<std::shared_ptr<Link>>& links, const std::string& device);
  // The record of a device as its account lists it, and those of all the account's devices.
  // REQUIRES: mu held.
  std::shared_ptr<api::Device> DeviceRecord(const std::string& id) const;
  std::vector<std::shared_ptr<api::Device>> DeviceRecords(const std::string& account) const;

  // Disconnect, SetOnline and ReconnectDevice reach an entry with operator[], so one can exist
  // before its device is registered, with an empty account and name until RegisterDevice or
  // AddDevice fills them.
  struct Device {
    std::string account;
    std::string name;
    // Independent of `revoked`: registering again clears `revoked` but leaves this set until a
    // ReconnectDevice.
    bool disconnected = false;
    bool revoked = false;
    bool online = false;  // linked elsewhere (SetOnline)
  };
  // Ended tokens stay in the map, so AccountOf can still name the account of a link opened with
  // one.
  struct Token {
    std::string account;
    bool ended = false;
  };

  // Const, so handlers that read nothing else of the state use it without taking mu.
  const Options options;
  mutable std::mutex mu;                            // guards everything below
  mutable std::condition_variable_any ended_cv;     // a token ended
  mutable std::condition_variable_any received_cv;  // a delivery was acknowledged
  // Starts from the options but is kept apart from them, because SetCertifyRevokes may change it
  // while the server runs.
  bool certify;
  std::map<std::string, Account> accounts;        // by id
  std::map<std::string, std::string> challenges;  // challenge id to account id
  // Numbers restore tickets as well as challenges, so a challenge "ch_1" may be followed by a
  // ticket "rt_2".
  int challenge_count = 0;
  std::map<std::string, std::string> tickets;  // restore ticket to account id
  int signups = 0;
  // Keeps the order of issue, which the sorted map below loses ("tok_10" sorts before "tok_2").
  // Its size also numbers the next token, so removing an entry would make Issue repeat one.
  std::vector<std::string> token_order;
  std::map<std::string, Token> tokens;
  std::map<std::string, Device> devices;
  // Shared pointers, so Frame and Cut can go on using a link from their own copy of the list after
  // mu is released.
  std::vector<std::shared_ptr<Link>> links;
  // The number of the last feed record made, counted across all accounts and links; the first
  // record is 1.
  int64_t seq = 0;
  std::vector<std::shared_ptr<api::ImportPersonalWorkRequest>> imports;
  std::string refuse_code, refuse_field, refuse_message;
  std::map<std::string, int> metas;  // session id to the reads left before it is held
  // Copied into `metas` when a session is first imported; changing it later leaves those sessions'
  // counts alone.
  int hold_after = 0;
  std::set<std::string> received;  // the deliveries a device acknowledged, by id
};

Accounts::Accounts(AccountServer& server, Options options)
    : s_(std::make_shared<State>(std::move(options))) {
  State::Script(server, s_);
  State::ScriptOwn(server, s_);
}

void Accounts::Add(Account account) {
  std::lock_guard lock(s_->mu);
  // The key is read before the move assignment empties `account`, since std::move is only a cast.
  // An account already held under the id is replaced whole, and tokens issued to that id then lead
  // to the new one.
  s_->accounts[account.id] = std::move(account);
}

void Accounts::SetCertifyRevokes(bool certify) {
  std::lock_guard lock(s_->mu);
  s_->certify = certify;
}

// Matches the sign-in address, not the profile's `mail`. The result is a copy, so later changes on
// the server do not show in it.
std::optional<Accounts::Account> Accounts::Find(const std::string& email) const {
  std::lock_guard lock(s_->mu);
  for (const auto& [id, a] : s_->accounts) {
    if (a.email == email) return a;
  }
  return std::nullopt;
}

std::function<std::optional<Accounts::Account>(const std::string&)> Accounts::ByID() const {
  return [s = s_](const std::string& id) -> std::optional<Account> {
    std::lock_guard lock(s->mu);
    auto it = s->accounts.find(id);
    if (it == s->accounts.end()) return std::nullopt;
    return it->second;
  };
}

std::function<std::optional<Accounts::Account>(const Request&)> Accounts::CallerOf() const {
  return [s = s_](const Request& r) -> std::optional<Account> {
    std::lock_guard lock(s->mu);
    // Caller's pointer leads into the map and holds only under the lock, so the account is copied
    // out before returning.
    const Account* a = s->Caller(r);
    if (a == nullptr) return std::nullopt;
    return *a;
  };
}

std::function<std::optional<Accounts::Account>(const std::string&)> Accounts::ByUsername() const {
  return [s = s_](const std::string& username) -> std::optional<Account> {
    std::lock_guard lock(s->mu);
    for (const auto& [id, a] : s->accounts) {
      if (a.username == username) return a;
    }
    return std::nullopt;
  };
}

std::function<void(Accounts::Account)> Accounts::Adder() const {
  return [s = s_](Account account) {
    std::lock_guard lock(s->mu);
    s->accounts[account.id] = std::move(account);
  };
}

// Ended tokens are included.
std::vector<std::string> Accounts::Tokens() const {
  std::lock_guard lock(s_->mu);
  return s_->token_order;
}

// A token that was never issued reads as not ended.
bool Accounts::Ended(const std::string& token) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->tokens.find(token);
  return it != s_->tokens.end() && it->second.ended;
}

bool Accounts::AwaitEnded(const base::Context& ctx, const std::string& token) const {
  std::unique_lock lock(s_->mu);
  // The predicate looks the token up afresh on each check, so the wait may begin before the token
  // is even issued.
  return base::Wait(s_->ended_cv, lock, ctx, [&] {
    auto it = s_->tokens.find(token);
    return it != s_->tokens.end() && it->second.ended;
  });
}

bool Accounts::AwaitReceived(const base::Context& ctx, const std::string& delivery) const {
  std::unique_lock lock(s_->mu);
  // Acknowledged ids stay in the set, so an acknowledgement that came before the wait still
  // counts.
  return base::Wait(s_->received_cv, lock, ctx, [&] { return s_->received.count(delivery) != 0; });
}

// Lists the devices of all accounts, revoked ones too, and with an empty name those that only
// Disconnect, SetOnline or ReconnectDevice has touched.
std::map<std::string, std::string> Accounts::Devices() const {
  std::lock_guard lock(s_->mu);
  std::map<std::string, std::string> out;
  for (const auto& [id, d] : s_->devices) out[id] = d.name;
  return out;
}

bool Accounts::Revoked(const std::string& device) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->devices.find(device);
  return it != s_->devices.end() && it->second.revoked;
}

std::vector<api::ImportPersonalWorkRequest> Accounts::Imports() const {
  std::lock_guard lock(s_->mu);
  std::vector<api::ImportPersonalWorkRequest> out;
  for (const auto& r : s_->imports) out.push_back(*r);
  return out;
}

// The refusal is not used up by one import: it holds for each one until this is called again with
// an empty code.
void Accounts::RefuseImports(std::string code, std::string field, std::string message) {
  std::lock_guard lock(s_->mu);
  s_->refuse_code = std::move(code);
  s_->refuse_field = std::move(field);
  s_->refuse_message = std::move(message);
}

void Accounts::HoldMetasAfter(int reads) {
  std::lock_guard lock(s_->mu);
  s_->hold_after = reads;
}

Reply Accounts::State::Refused(int status, const char* code, std::string message) const {
  return Reply::Refused(status, api::CodeFromString(code), std::move(message));
}

// Goes from token to account id to account, and gives null if any step fails or the token was
// ended. The pointer leads into `accounts`, so it must not be used once mu is released.
const Accounts::Account* Accounts::State::Caller(const Request& r) const {
  auto t = tokens.find(BearerOf(r));
  if (t == tokens.end() || t->second.ended) return nullptr;
  auto a = accounts.find(t->second.account);
  return a == accounts.end() ? nullptr : &a->second;
}

// Picks the links and makes the record under mu, then sends with mu released. All the chosen links
// get the same record: with seq at 4 it is numbered 5 and Head is 5. The number is used up even
// when no link takes the record.
void Accounts::State::Frame(const std::function<bool(const Link&)>& to, const std::string& kind,
                            const std::string& key, const std::string& body) {
  std::vector<std::shared_ptr<Link>> open;
  api::FeedFrame frame;
  {
    std::lock_guard lock(mu);
    for (const auto& l : links) {
      // `to` runs under mu because a filter may call AccountOf, which needs it.
      if (!to || to(*l)) open.push_back(l);
    }
    frame.Records = std::vector<std::shared_ptr<api::FeedRecord>>{NextRecord(kind, key, body)};
    frame.Head = seq;
  }
  for (const auto& l : open) {
    // A link opened for other channels alone has no devices feed to write to and is passed over.
    if (l->Channels().count("devices") != 0) l->Frame("devices", frame);
  }
}

std::shared_ptr<api::FeedRecord> Accounts::State::NextRecord(const std::string& kind,
                                                             const std::string& key,
                                                             std::string body) {
  auto rec = std::make_shared<api::FeedRecord>();
  rec->Seq = ++seq;
  rec->Kind = kind;
  rec->Key = key;
  rec->Body = std::move(body);
  return rec;
}

// Unlike Caller, this does not look at whether the token was ended, so a link opened before a
// sign-out still belongs to its account. The pointer leads into `tokens` and is good only while mu
// is held.
const std::string* Accounts::State::AccountOf(const Link& link) const {
  auto t = tokens.find(BearerOf(link.Opening()));
  return t == tokens.end() ? nullptr : &t->second.account;
}

void Accounts::Disconnect(const std::string& device) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(s_->mu);
    // Set before the channels are cut, so that a client which links again as soon as its channel
    // ends is already refused by Barred.
    s_->devices[device].disconnected = true;
    links = s_->links;
  }
  State::Cut(links, device);
}

// Finds a device's links by the "device" parameter of their opening request and ends their devices
// channel alone. Callers pass a copy of the list and call this without mu.
void Accounts::State::Cut(const std::vector<std::shared_ptr<Link>>& links,
                          const std::string& device) {
  for (const auto& l : links) {
    if (l->Opening().Param("device") == device) {
      l->Ended("devices", "FAILED_PRECONDITION", "", "this device is disconnected");
    }
  }
}

// Tells no link of the device; ShowDevices does that. An entry already held under the id keeps its
// disconnected, revoked and online flags.
void Accounts::AddDevice(const std::string& account, const std::string& device,
                         const std::string& name) {
  std::lock_guard lock(s_->mu);
  State::Device& d = s_->devices[device];
  d.account = account;
  d.name = name;
}

void Accounts::SetOnline(const std::string& device, bool online) {
  std::lock_guard lock(s_->mu);
  s_->devices[device].online = online;
}

bool Accounts::Disconnected(const std::string& device) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->devices.find(device);
  return it != s_->devices.end() && it->second.disconnected;
}

// Only sends the record, to each open link and not just the device's own; a receiver tells whose
// it is by the key. The device's `disconnected` flag is untouched, so Barred still admits it;
// Disconnect is what changes that.
void Accounts::Control(const std::string& device, api::DeviceControl control) {
  api::LinkFrame body;
  body.Control = control;
  s_->Frame(nullptr, "control", device, api::ToJSON(body));
}

// The key is the same for each release, and the serial travels in the body.
void Accounts::Release(int64_t serial) {
  api::ReleaseFrame body;
  body.Serial = serial;
  s_->Frame(nullptr, "release", "release", api::ToJSON(body));
}

// Goes only to links opened for the device. The feed record has the kind "delivery" and the
// delivery's id as its key, while `kind` and `key` describe the content and travel inside the
// body. The id is the one AwaitReceived waits for.
void Accounts::Deliver(const std::string& device, const std::string& id, const std::string& kind,
                       const std::string& key, const std::string& body, const std::string& at) {
  api::DeliveryFrame d;
  d.ID = id;
  d.Kind = kind;
  d.Key = key;
  d.Body = body;
  d.At = at;
  s_->Frame([device](const Link& l) { return l.Opening().Param("device") == device; }, "delivery",
            id, api::ToJSON(d));
}

void Accounts::Presence(const api::MemberPresence& presence) {
  s_->Frame(nullptr, "presence", presence.AccountID, api::ToJSON(presence));
}

void Accounts::ShowDevices(const std::string& account) {
  std::vector<std::shared_ptr<api::Device>> records;
  {
    std::lock_guard lock(s_->mu);
    records = s_->DeviceRecords(account);
  }
  // Frame takes mu itself, so the records are gathered first and sent after the block above has
  // released it. Each goes out in a frame of its own with its own number.
  for (const auto& d : records) s_->Frame(nullptr, "device", d->ID, api::ToJSON(*d));
}

// Tokens are predictable: the first is "tok_1", the second "tok_2", whichever account they are
// for.
std::string Accounts::State::Issue(const std::string& account) {
  std::string token = fmt::format("tok_{}", token_order.size() + 1);
  token_order.push_back(token);
  tokens[token] = Token{account, false};
  return token;
}

// Each call makes a further ticket, and earlier ones stay usable until RestoreMyAccount takes
// them.
std::shared_ptr<api::AccountDeleting> Accounts::State::Deleting(const Account& a) {
  auto out = std::make_shared<api::AccountDeleting>();
  out->PurgeAt = options.expires_at;
  out->RestoreUntil = options.expires_at;
  out->Ticket = fmt::format("rt_{}", ++challenge_count);
  tickets[out->Ticket] = a.id;
  return out;
}

void Accounts::State::Script(AccountServer& server, const std::shared_ptr<State>& s) {
  server.On("identity", "CreateLoginSession", [s](const Request& r) {
    auto req = Read<api::CreateLoginSessionRequest>(r);
    std::lock_guard lock(s->mu);
    for (const auto& [id, a] : s->accounts) {
      // The address and the password are tested together, so an unknown address and a wrong
      // password end in the same 401 below.
      if (a.email != req.Email || a.password != req.Password) continue;
      api::CreateLoginSessionResult out;
      out.Account = Record(a);
      out.ExpiresAt = s->options.expires_at;
      // The second factor comes before the deletion: an account with both is answered with the
      // challenge alone, and CompleteSignIn then reports the deletion. `enroll` has no effect on
      // an account without a factor code.
      if (!a.factor_code.empty()) {
        auto ch = std::make_shared<api::SignInChallenge>();
        ch->ID = fmt::format("ch_{}", ++s->challenge_count);
        ch->Kind = a.enroll ? "enroll" : "second_factor";
        // CompleteSignIn falls back to the same "totp" when the list is empty; the two defaults
        // must stay alike, or an offered method would be turned down.
        ch->Methods =
            a.factor_methods.empty() ? std::vector<std::string>{"totp"} : a.factor_methods;
        ch->ExpiresAt = s->options.expires_at;
        s->challenges[ch->ID] = a.id;
        out.Challenge = ch;
        return Reply::Record(out);
      }
      if (a.deleting) {
        out.Deleting = s->Deleting(a);
        return Reply::Record(out);
      }
      out.Token = s->Issue(a.id);
      return Reply::Record(out);
    }
    return s->Refused(401, "UNAUTHENTICATED", "wrong email or password");
  });
  server.On("identity", "CompleteSignIn", [s](const Request& r) {
    auto req = Read<api::CompleteSignInRequest>(r);
    std::lock_guard lock(s->mu);
    auto ch = s->challenges.find(req.Challenge);
    if (ch == s->challenges.end()) return s->Refused(404, "NOT_FOUND", "no such challenge");
    // Accounts are never removed from the map, so a challenge's account id is still there and
    // operator[] adds nothing.
    const Account& a = s->accounts[ch->second];
    const std::vector<std::string> offered =
        a.factor_methods.empty() ? std::vector<std::string>{"totp"} : a.factor_methods;
    if (std::find(offered.begin(), offered.end(), req.Method) == offered.end()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the challenge offers no such method",
                            "method");
    }
    if (req.Code != a.factor_code) return s->Refused(401, "UNAUTHENTICATED", "the code is wrong");
    // Erased only once the code is right: after a wrong method or code the same challenge can be
    // tried again, after a right one it is gone. `a` refers into `accounts`, so the erase leaves
    // it valid.
    s->challenges.erase(ch);
    api::CompleteSignInResult out;
    out.Account = Record(a);
    out.RecoveryCodes = std::vector<std::string>{"rc-1", "rc-2"};
    if (a.deleting) {
      out.Deleting = s->Deleting(a);
      return Reply::Record(out);
    }
    out.Token = s->Issue(a.id);
    out.ExpiresAt = s->options.expires_at;
    return Reply::Record(out);
  });
  // Gives out times only and keeps no code, so it needs no lock.
  server.On("identity", "SendSignUpCode", [s](const Request&) {
    api::SendSignUpCodeResult out;
    out.ExpiresAt = s->options.expires_at;
    out.ResendAt = s->options.expires_at;
    return Reply::Record(out);
  });
  // Changes nothing: the code that ResetPassword takes is the account's own `reset_code`, set by
  // whoever added the account.
  server.On("identity", "SendPasswordResetCode", [s](const Request&) {
    api::SendPasswordResetCodeResult out;
    out.ExpiresAt = s->options.expires_at;
    out.ResendAt = s->options.expires_at;
    return Reply::Record(out);
  });
  server.On("identity", "SignUp", [s](const Request& r) {
    auto req = Read<api::SignUpRequest>(r);
    // Held from the search to the insertion, so two sign-ups with one address cannot both pass the
    // check.
    std::lock_guard lock(s->mu);
    for (const auto& [id, a] : s->accounts) {
      if (a.email == req.Email) {
        return s->Refused(409, "ALREADY_EXISTS", "the email has an account");
      }
    }
    Account a;
    a.id = fmt::format("acc_new_{}", ++s->signups);
    a.email = req.Email;
    a.password = req.Password;
    // Without a chosen username the new id stands in, such as "acc_new_1".
    a.username = req.Username.value_or(a.id);
    a.display_name = req.DisplayName;
    a.mail = req.Email;
    api::SignUpResult out;
    // Taken before `a` is moved into the map below. No token is issued here, so the client signs
    // in afterwards.
    out.Account = Record(a);
    s->accounts[a.id] = std::move(a);
    return Reply::Record(out);
  });
  server.On("identity", "ResetPassword", [s](const Request& r) {
    auto req = Read<api::ResetPasswordRequest>(r);
    std::lock_guard lock(s->mu);
    for (auto& [id, a] : s->accounts) {
      if (a.email != req.Email) continue;
      // An account without a reset code takes none, not even an empty one. Leaving the loop leads
      // to the same refusal as an address no account has.
      if (a.reset_code.empty() || req.Code != a.reset_code) break;
      a.password = req.NewPassword;
      // A reset code works once.
      a.reset_code.clear();
      api::ResetPasswordResult out;
      // Ends the account's live tokens and counts just those: with tok_1 already ended and tok_2
      // and tok_3 live, this loop adds 2.
      for (auto& [token, t] : s->tokens) {
        if (t.account == id && !t.ended) {
          t.ended = true;
          ++out.Ended;
        }
      }
      s->ended_cv.notify_all();
      return Reply::Record(out);
    }
    return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the reset code is wrong", "code");
  });
  server.On("identity", "RestoreMyAccount", [s](const Request& r) {
    auto req = Read<api::RestoreMyAccountRequest>(r);
    std::lock_guard lock(s->mu);
    auto t = s->tickets.find(req.Ticket);
    if (t == s->tickets.end()) return s->Refused(404, "NOT_FOUND", "no such restore ticket");
    // The account is looked up before the erase, which makes `t` unusable. The ticket works once.
    Account& a = s->accounts[t->second];
    s->tickets.erase(t);
    a.deleting = false;
    api::RestoreMyAccountResult out;
    out.Account = Record(a);
    out.Token = s->Issue(a.id);
    out.ExpiresAt = s->options.expires_at;
    return Reply::Record(out);
  });
  server.On("identity", "SendSignInCode", [s](const Request&) {
    api::SendSignInCodeResult out;
    out.ExpiresAt = s->options.expires_at;
    out.ResendAt = s->options.expires_at;
    return Reply::Record(out);
  });
  // The secret is fixed and not kept; CompleteSignIn compares the code with the account's
  // `factor_code`, not with anything derived from this.
  server.On("identity", "StartSecondFactor", [s](const Request&) {
    api::StartSecondFactorResult out;
    out.Secret = "JBFHX9CSUMMI2IFV";
    out.ExpiresAt = s->options.expires_at;
    return Reply::Record(out);
  });
  server.On("identity", "GetMe", [s](const Request& r) {
    std::lock_guard lock(s->mu);
    const Account* a = s->Caller(r);
    if (a == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    api::GetMeResult out;
    out.Account = Record(*a);
    out.ExpiresAt = s->options.expires_at;
    return Reply::Record(out);
  });
  server.On("identity", "UpdateMe", [s](const Request& r) {
    auto req = Read<api::UpdateMeRequest>(r);
    std::lock_guard lock(s->mu);
    const Account* caller = s->Caller(r);
    if (caller == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    // Caller gives a const account, so it is fetched again by id to be changed. Fields the request
    // leaves out keep their values.
    Account& a = s->accounts[caller->id];
    if (req.DisplayName) a.display_name = *req.DisplayName;
    if (req.Username) a.username = *req.Username;
    // Changes the profile's address only; sign-in and Find still go by the old `email`.
    if (req.Email) a.mail = *req.Email;
    if (req.Pronouns) a.pronouns = static_cast<int64_t>(*req.Pronouns);
    api::UpdateMeResult out;
    out.Account = Record(a);
    return Reply::Record(out);
  });
  server.On("identity", "EndLoginSession", [s](const Request& r) {
    std::lock_guard lock(s->mu);
    // Searches the tokens itself because it has to change the entry, which Caller does not expose.
    // Signing out twice with one token gets a 401 the second time.
    auto t = s->tokens.find(BearerOf(r));
    if (t == s->tokens.end() || t->second.ended) {
      return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    }
    t->second.ended = true;
    s->ended_cv.notify_all();
    return Reply::Json("{}");
  });
  server.On("devices", "RegisterDevice", [s](const Request& r) {
    auto req = Read<api::RegisterDeviceRequest>(r);
    std::string account, record;
    {
      std::lock_guard lock(s->mu);
      const Account* a = s->Caller(r);
      if (a == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
      account = a->id;
      // Creates the entry or reuses the one held. Registering a revoked device again makes it
      // active, but a disconnected one stays disconnected.
      Device& d = s->devices[req.ID];
      d.account = account;
      d.name = req.Name;
      d.revoked = false;
      // Made after the fields above are set, and while mu is held as DeviceRecord requires; Frame
      // below locks mu itself, so it has to wait for the end of this block.
      record = api::ToJSON(*s->DeviceRecord(req.ID));
    }
    // The account's other devices hear of it on their devices feed.
    s->Frame(
        [&](const Link& l) {
          const std::string* of = s->AccountOf(l);
          return of != nullptr && *of == account;
        },
        "device", req.ID, record);
    api::RegisterDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = req.ID;
    out.Device->Name = req.Name;
    out.Device->State = api::DeviceState::ACTIVE;
    return Reply::Record(out);
  });
  server.On("devices", "ReconnectDevice", [s](const Request& r) {
    const std::string id = r.Segment(3);
    std::lock_guard lock(s->mu);
    if (s->Caller(r) == nullptr)
      return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    // Clears the flag that Barred tests, so the device's next link is let in. No feed record is
    // sent.
    s->devices[id].disconnected = false;
    api::ControlDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = id;
    out.Device->Control = api::DeviceControl::NONE;
    return Reply::Record(out);
  });
  server.On("devices", "RevokeDevice", [s](const Request& r) {
    const std::string id = r.Segment(3);
    std::lock_guard lock(s->mu);
    if (s->Caller(r) == nullptr)
      return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    auto d = s->devices.find(id);
    if (d == s->devices.end()) return s->Refused(404, "NOT_FOUND", "no such device");
    // Links already open are not cut here; Barred turns down the next opening or added channel.
    d->second.revoked = true;
    api::RevokeDeviceResult out;
    out.Device = std::make_shared<api::Device>();
    out.Device->ID = id;
    out.Device->Name = d->second.name;
    out.Device->State = api::DeviceState::REVOKED;
    // Left unset when certifying is off, so the answer then says nothing of how the revoke
    // completes.
    if (s->certify) out.CompletionPolicy = api::RevokeCompletionPolicy::LOGIN_PROOF_DRAIN_V1;
    return Reply::Record(out);
  });
  server.On("devices", "ReceivedDelivery", [s](const Request& r) {
    {
      std::lock_guard lock(s->mu);
      // A repeated acknowledgement changes nothing, as the set keeps each id once. Inserting under
      // mu keeps a waiter from missing it between its check and its sleep.
      s->received.insert(r.Segment(5));
    }
    s->received_cv.notify_all();
    return Reply::Json("{}");
  });
  server.On("project", "ImportPersonalWork", [s](const Request& r) {
    auto req =
        std::make_shared<api::ImportPersonalWorkRequest>(Read<api::ImportPersonalWorkRequest>(r));
    std::lock_guard lock(s->mu);
    if (s->Caller(r) == nullptr)
      return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    // Tested before anything is stored, so a refused batch appears neither in Imports nor in the
    // metas.
    if (!s->refuse_code.empty()) {
      return Reply::Refused(409, api::CodeFromString(s->refuse_code), s->refuse_message,
                            s->refuse_field);
    }
    s->imports.push_back(req);
    for (const auto& m : req->GetSessions()) {
      // try_emplace leaves the count of a session imported earlier as it is, so sending a batch
      // again does not restart its wait. Null entries are passed over.
      if (m) s->metas.try_emplace(m->Session, s->hold_after);
    }
    api::ImportPersonalWorkResult out;
    out.Renamed = std::vector<std::shared_ptr<api::ProjectRenamed>>{};
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = req->WriteMeta ? req->WriteMeta->CommandID : "";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Reply::Record(out);
  });
  server.On("sessions", "GetSessionMeta", [s](const Request& r) {
    const std::string id = r.Segment(3);
    std::lock_guard lock(s->mu);
    auto m = s->metas.find(id);
    // The count is compared and then lowered on each read. With HoldMetasAfter(2) the reads find
    // 2, 1 and 0: the first two get a 404, the third is answered, and later ones find a negative
    // count and are answered too. A session never imported gets the 404 without any counting.
    if (m == s->metas.end() || m->second-- > 0)
      return s->Refused(404, "NOT_FOUND", "no such session");
    api::GetSessionMetaResult out;
    out.Meta = std::make_shared<api::SessionMeta>();
    out.Meta->Session = id;
    return Reply::Record(out);
  });
  // A channel added to a link is refused as its opening would be.
  server.On("devices", "ChangeLink", [s](const Request& r) {
    std::lock_guard lock(s->mu);
    if (std::optional<Reply> refused = s->Barred(r, r.Segment(3))) return *refused;
    return Reply::Json("{}");
  });
  AccountServer::LinkHooks hooks;
  hooks.gate = [s](const Request& r) -> std::optional<Reply> {
    std::lock_guard lock(s->mu);
    return s->Barred(r, r.Param("device"));
  };
  hooks.opened = [s](const std::shared_ptr<Link>& link) {
    {
      std::lock_guard lock(s->mu);
      // Added before CatchUp runs, so that DeviceRecord finds this link and the first frame shows
      // its own device as online. The block ends before CatchUp because that locks mu again.
      s->links.push_back(link);
    }
    if (link->Channels().count("devices") != 0) s->CatchUp(*link);
  };
  hooks.changed = [s](const std::shared_ptr<Link>& link, const api::ChangeLinkRequest& req) {
    // A devices channel added to an open link needs the same first frame as one present from the
    // start. A request without Remove counts as an addition.
    if (req.Channel == "devices" && !req.Remove.value_or(false)) s->CatchUp(*link);
  };
  server.SetLinkHooks(std::move(hooks));
}

// The checks go from token to revoked to disconnected, so a device that is both revoked and
// disconnected gets the 401, not the 412. A device not known here passes, which lets a host link
// before it registers.
std::optional<Reply> Accounts::State::Barred(const Request& r, const std::string& device) const {
  if (Caller(r) == nullptr) return Refused(401, "UNAUTHENTICATED", "the token is not valid");
  auto d = devices.find(device);
  if (d != devices.end() && d->second.revoked) {
    return Refused(401, "UNAUTHENTICATED", "this device was revoked");
  }
  if (d != devices.end() && d->second.disconnected) {
    return Refused(412, "FAILED_PRECONDITION", "this device is disconnected");
  }
  return std::nullopt;
}

// Makes fresh records on each call: with seq at 7 and two devices they are numbered 8 and 9, and
// Head and Upto are both 9. When the link's token was not issued here the frame still goes out,
// with an empty list.
void Accounts::State::CatchUp(Link& link) {
  api::FeedFrame first;
  {
    std::lock_guard lock(mu);
    // As the server's feed holds them: a "device" record of each of the account's devices.
    std::vector<std::shared_ptr<api::FeedRecord>> records;
    if (const std::string* account = AccountOf(link)) {
      for (const auto& d : DeviceRecords(*account)) {
        records.push_back(NextRecord("device", d->ID, api::ToJSON(*d)));
      }
    }
    first.Records = std::move(records);
    first.Head = seq;
    first.Upto = seq;
  }
  link.Frame("devices", first);
}

// The id must be in `devices`: at() throws std::out_of_range otherwise. Callers create it, find it
// or take it from the map first.
std::shared_ptr<api::Device> Accounts::State::DeviceRecord(const std::string& id) const {
  const Device& d = devices.at(id);
  auto out = std::make_shared<api::Device>();
  out->ID = id;
  out->Name = d.name;
  out->State = d.revoked ? api::DeviceState::REVOKED : api::DeviceState::ACTIVE;
  out->RegisteredAt = "2026-01-01T00:00:00.000Z";
  out->LastSeenAt = "2026-01-01T00:00:00.000Z";
  out->Control = d.disconnected ? api::DeviceControl::DISCONNECTED : api::DeviceControl::NONE;
  // A device is online through SetOnline or through a link opened with its id, but being
  // disconnected overrules both.
  out->Online = d.online && !d.disconnected;
  for (const auto& l : links) {
    out->Online = out->Online || (l->Opening().Param("device") == id && !d.disconnected);
  }
  return out;
}

// In order of device id. Revoked devices are listed too, told apart by their State.
std::vector<std::shared_ptr<api::Device>> Accounts::State::DeviceRecords(
    const std::string& account) const {
  std::vector<std::shared_ptr<api::Device>> out;
  for (const auto& [id, d] : devices) {
    if (d.account == account) out.push_back(DeviceRecord(id));
  }
  return out;
}

void Accounts::State::ScriptOwn(AccountServer& server, const std::shared_ptr<State>& s) {
  server.On("devices", "ListDevices", [s](const Request& r) {
    std::lock_guard lock(s->mu);
    const Account* a = s->Caller(r);
    if (a == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    api::ListDevicesResult out;
    out.Items = s->DeviceRecords(a->id);
    return Reply::Record(out);
  });
  server.On("devices", "DisconnectDevice", [s](const Request& r) {
    const std::string id = r.Segment(3);
    std::vector<std::shared_ptr<Link>> links;
    api::ControlDeviceResult out;
    {
      std::lock_guard lock(s->mu);
      const Account* a = s->Caller(r);
      if (a == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
      auto d = s->devices.find(id);
      // Another account's device gets the same answer as one that does not exist.
      if (d == s->devices.end() || d->second.account != a->id) {
        return s->Refused(404, "NOT_FOUND", "no such device of yours");
      }
      if (d->second.revoked) return s->Refused(412, "FAILED_PRECONDITION", "a revoked device");
      // Set before the record is made, so the answer shows the device as disconnected and offline,
      // and before the cut, so a client linking again at once is refused.
      d->second.disconnected = true;
      out.Device = s->DeviceRecord(id);
      links = s->links;
    }
    // Runs after mu is released, on the copy taken above.
    Cut(links, id);
    return Reply::Record(out);
  });
  server.On("identity", "UpdateMyAvatar", [s](const Request& r) {
    auto req = Read<api::UpdateMyAvatarRequest>(r);
    std::lock_guard lock(s->mu);
    const Account* a = s->Caller(r);
    if (a == nullptr) return s->Refused(401, "UNAUTHENTICATED", "the token is not valid");
    if (req.GetData().empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "data is empty", "data");
    }
    // The picture itself is not kept; the answer is the account's record, unchanged.
    api::UpdateMyAvatarResult out;
    out.Account = Record(*a);
    return Reply::Record(out);
  });
}

}  // namespace quav::server::testing
