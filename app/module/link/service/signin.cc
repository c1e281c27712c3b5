// Sign-in, sign-up, password reset, account restore and the second factor; the four code
// operations that only relay a request to the account server; the check of a server address and
// the sign-ins that wait for their second factor.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/url.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"

namespace quav::link::service {

namespace {

// The most sign-ins that wait for their second factor at once.
constexpr size_t kPendingMax = 32;

bool Loopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// The host and port as an address writes them.
std::string Authority(const base::Url& u) {
  // An IPv6 host has colons of its own, so it is put in brackets before a port follows: host ::1
  // with port 8080 gives [::1]:8080.
  std::string out = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

// The login a road of the exchange produced.
struct Got {
  std::shared_ptr<api::Account> account;
  std::string token;
  std::string expires;
};

// Why an answer that neither asks for more nor says the account is being deleted signs no one
// in; empty when it is a login. One without a token, or whose token is for no account, is what
// does not read as an account server's answer (a success of nothing, an empty object, say),
// never a sign-in: the host is signed in as someone or not at all.
template <class R>
std::string NoLogin(const R& r) {
  // The token is checked first, so the two later reasons mean that a token was issued; gotOf ends
  // it before it refuses the answer.
  if (r.Token.empty()) return "it is no sign-in: no token and no second factor to ask for";
  if (!r.Account) return "it is no sign-in: a token for no account";
  if (Trimmed(r.Account->ID).empty()) return "it is no sign-in: an account with no id";
  return "";
}

}  // namespace

std::string ServerURL(std::string_view text, bool allow_http) {
  std::optional<base::Url> u = base::TryParseUrl(base::TrimUnicodeSpace(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->has_authority || u->host.empty() ||
      !u->userinfo.empty() || u->has_query || !u->fragment.empty() ||
      base::TrimUnicodeSpace(text).find('#') != std::string_view::npos) {
    throw fail::LinkServerMustHttpHttpsAddress();
  }
  // Plain http would carry the password readable over the network, so it needs a loopback host or
  // the option that allows it.
  if (u->scheme == "http" && !allow_http && !Loopback(u->host)) {
    throw fail::LinkPlainHttpOffMachinePassword(Authority(*u));
  }
  // The host is not empty here, so cutting the trailing slashes stops at the host at the latest
  // and cannot reach those of the scheme.
  std::string out = u->scheme + "://" + Authority(*u) + u->path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // No white space inside an address: the one given back reads as itself again.
  if (out.find_first_of(" \t") != std::string::npos || Trimmed(out) != out) {
    throw fail::LinkServerMustHttpHttpsAddress();
  }
  return out;
}

// Remembers the server and account of a challenge until it expires. Expired entries go first, then
// those that expire soonest, until there is room, so at most kPendingMax are held after the
// insert. An id already present is overwritten.
void Service::pendingSignIns::put(const std::string& id, base::Time now, std::string base,
                                  std::string account, base::Time until) {
  std::lock_guard lock(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    // erase returns the entry after the removed one; stepping on from the erased iterator would be
    // undefined.
    it = it->second.until <= now ? map_.erase(it) : std::next(it);
  }
  while (map_.size() >= kPendingMax) {
    // The map cannot be empty inside this loop, so min_element gives an entry that may be erased.
    auto first = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    map_.erase(first);
  }
  map_[id] = pendingSignIn{std::move(base), std::move(account), until};
}

// Finds a challenge only for the server it came from and only before its expiry; at the moment
// until it is gone, just as put counts it. The entry stays, so a mistyped code can be followed by
// another try.
std::optional<Service::pendingSignIn> Service::pendingSignIns::get(const std::string& id,
                                                                   std::string_view base,
                                                                   base::Time now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second.base != base || !(now < it->second.until)) {
    return std::nullopt;
  }
  // A copy, so the caller can go on using it after the lock is released and the entry dropped.
  return it->second;
}

// An unknown id is no error: SignIn also completes challenges this map no longer holds.
void Service::pendingSignIns::drop(const std::string& id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
}

// Counts expired entries too, until the next put clears them out.
size_t Service::pendingSignIns::size() {
  std::lock_guard lock(mu_);
  return map_.size();
}

// Each later source overrides the one before: the configured server, then that of the saved login,
// then the one the request names. A blank one does not count, and the winner still has to pass
// ServerURL.
std::string Service::chooseServer(const std::optional<std::string>& named) {
  std::string base = opt_.AccountServer;
  if (std::optional<login> row = read(); row && !Trimmed(row->Server).empty()) base = row->Server;
  if (std::string given = Trimmed(named); !given.empty()) base = given;
  if (Trimmed(base).empty()) throw fail::LinkNoServerNamed();
  return ServerURL(base, opt_.AllowHTTPServer);
}

// Chooses as SignIn does, because a challenge or code means something only to the server that
// issued it.
std::string Service::factorServer(const std::optional<std::string>& named) {
  return chooseServer(named);
}

// What a sign-in means for the local store, settled before the device is registered. claim and
// switchOwner exclude each other; with neither, the login goes into the current store.
struct Service::ownerDecision {
  std::string device;       // the device id to register
  bool claim = false;       // the current store becomes the account's
  std::string claimOwner;   // the account's owner id when claiming
  bool owed = false;        // claiming owes a hand-over of the work done signed out
  std::string switchOwner;  // the owner to switch to; empty: no switch
};

// Only decides; the claim or switch itself comes later in SignIn. It throws when the store may not
// be left or the work made signed out cannot be counted.
Service::ownerDecision Service::decideOwner(const api::SignInRequest& req, const std::string& base,
                                            const std::string& account_id) {
  ownerDecision d;
  // The current store's device id holds on every way out but the switch, where the id for the
  // other owner replaces it.
  d.device = st_->DeviceID();
  port::OwnerSwitcher* sw = switcher();
  if (sw == nullptr) return d;
  const std::string owner = owners::ID(base, account_id);
  if (owner == sw->Current()) return d;
  auto [device, known] = sw->Device(owner);
  const bool claim = claims(req, known);
  // A switch would leave the current store, so mayLeave gets to refuse it here, before anything is
  // changed.
  if (!claim) mayLeave(req.SwitchOwner);
  if (claim) {
    d.claim = true;
    d.claimOwner = owner;
    try {
      // Skills are counted only when there are no projects or subjects, since one kind of work is
      // enough to owe a hand-over. A failed count refuses the sign-in, as the claim would
      // otherwise not know what it owes.
      auto [projects, subjects] = personalCounts();
      d.owed = projects > 0 || subjects > 0 || personalSkillCount() > 0;
    } catch (const std::exception& e) {
      throw fail::LinkSignedOutWorkUncounted(e).Because(std::current_exception());
    }
    return d;
  }
  d.switchOwner = owner;
  d.device = device;
  return d;
}

// Takes one of three roads: a restore ticket goes before a challenge, and a challenge before the
// password. Only a finished login leaves a receipt; an answer that asks for a second factor or
// reports a deletion leaves none, so the same command asks the server again.
api::SignInResult Service::SignIn(const base::Context& ctx, const api::SignInRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string challenge = Trimmed(req.Challenge);
  const std::string restore = Trimmed(req.RestoreTicket);
  const std::string reset = Trimmed(req.ResetCode);
  if (Trimmed(std::string_view(req.Email)).empty() ||
      (req.Password.empty() && challenge.empty() && restore.empty())) {
    throw fail::LinkEmailPasswordRequired();
  }
  if (!challenge.empty() &&
      (Trimmed(req.FactorMethod).empty() || Trimmed(req.FactorCode).empty())) {
    throw fail::LinkChallengeFactorRequired();
  }
  // Create counts only on the password road. A sign-up code sent along with a challenge is
  // therefore refused below, even if Create is set.
  const bool creating = req.Create.value_or(false) && challenge.empty() && restore.empty();
  if (creating && Trimmed(req.DisplayName).empty() && Trimmed(req.Username).empty()) {
    throw fail::LinkNewAccountNeedsUsername();
  }
  if (!reset.empty() && creating) throw fail::LinkResetCodeWithCreate();
  if (!Trimmed(req.SignupCode).empty() && !creating) throw fail::LinkSignUpCodeMakesNew();
  if (!Trimmed(req.EmailCode).empty() && !creating) throw fail::LinkEmailCodeProvesNewAccount();
  std::string device_name = Trimmed(req.DeviceName);
  if (device_name.empty()) device_name = hostname();
  if (device_name.empty()) device_name = "quav host";

  // Comes before any call to the server, because a repeat could otherwise try to make the account
  // again or spend a code twice.
  if (std::optional<api::SignInResult> kept =
          LinkReceipts(st_).Replay<api::SignInResult>(command_id, api::ToJSON(req))) {
    return *kept;
  }
  api::SignInResult result;
  const std::optional<login> saved = read();
  const std::string base = chooseServer(req.Server);

  // The exchange with the account server, under one time limit for all its calls.
  const base::Context xctx = callContext(ctx);
  // The exchange leaves exactly one of challenge, deletion and login behind, and wherever got is
  // set, decision is too.
  std::shared_ptr<api::SignInChallenge> answered_challenge;
  std::shared_ptr<api::AccountDeleting> deleting;
  std::optional<std::vector<std::string>> recovery;
  std::optional<std::string> due;
  std::optional<Got> got;
  std::optional<ownerDecision> decision;
  // The login of an answer; one that signs no one in is refused, a token it carries ended first.
  auto gotOf = [&](const auto& answer) {
    if (std::string why = NoLogin(answer); !why.empty()) {
      // Uses ctx and not xctx, whose time limit the exchange may have used up by now.
      if (!answer.Token.empty()) endToken(ctx, base, answer.Token);
      throw fail::LinkServerAnswerUnreadable(port::HostOf(base), why);
    }
    return Got{answer.Account, answer.Token, answer.ExpiresAt};
  };
  // Decides the owner for the login just issued: a refusal ends the new token first.
  auto decideFor = [&](const Got& g) {
    try {
      decision = decideOwner(req, base, g.account ? g.account->ID : "");
    } catch (...) {
      endToken(ctx, base, g.token);
      throw;
    }
  };
  if (!restore.empty()) {
    // The ticket goes to the server without the e-mail, so the account, and with it the owner, is
    // known only from the answer.
    api::RestoreMyAccountRequest r;
    r.Ticket = restore;
    auto answer = Mapped([&] { return opt_.Server->RestoreMyAccount(xctx, base, r); });
    got = gotOf(*answer);
    decideFor(*got);
  } else if (!challenge.empty()) {
    // Empty when the challenge expired, was pushed out or belongs to another server. The code is
    // sent all the same and the server judges it; the owner is then decided from the answer.
    std::optional<pendingSignIn> waiting = pending_.get(challenge, base, now());
    // Decided before the code is spent only for the account the challenge named.
    if (waiting && !waiting->accountID.empty()) {
      decision = decideOwner(req, base, waiting->accountID);
    }
    api::CompleteSignInRequest r;
    r.Challenge = challenge;
    r.Method = Trimmed(req.FactorMethod);
    r.Code = Trimmed(req.FactorCode);
    auto answer = Mapped([&] { return opt_.Server->CompleteSignIn(xctx, base, r); });
    // Reached only when the server took the code; a refused one throws above and keeps the entry
    // for another try.
    pending_.drop(challenge);
    recovery = answer->RecoveryCodes;
    if (answer->Deleting) {
      deleting = answer->Deleting;
    } else {
      got = gotOf(*answer);
      // Undecided, or decided for another account than the one signed in: decided for this one.
      if (!decision || waiting->accountID != got->account->ID) decideFor(*got);
    }
  } else {
    if (creating) {
      api::SignUpRequest r;
      r.Email = req.Email;
      r.DisplayName = Trimmed(req.DisplayName);
      r.Password = req.Password;
      if (std::string u = Trimmed(req.Username); !u.empty()) r.Username = u;
      if (std::string c = Trimmed(req.SignupCode); !c.empty()) r.SignupCode = c;
      if (std::string c = Trimmed(req.EmailCode); !c.empty()) r.EmailCode = c;
      // A refused sign-up throws here and no login is asked for. Once it returns, the account
      // exists whatever becomes of the login.
      Mapped([&] { return opt_.Server->SignUp(xctx, base, r); });
    }
    if (!reset.empty()) {
      api::ResetPasswordRequest r;
      r.Email = req.Email;
      r.Code = reset;
      r.NewPassword = req.Password;
      Mapped([&] { return opt_.Server->ResetPassword(xctx, base, r); });
    }
    api::CreateLoginSessionRequest r;
    r.Email = req.Email;
    r.Password = req.Password;
    std::shared_ptr<api::CreateLoginSessionResult> answer;
    // Not run through Mapped, because after a sign-up or reset the error has to say that this part
    // is done.
    try {
      answer = opt_.Server->Login(xctx, base, r);
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      std::optional<fail::Error> typed = hostcontract::ServerFailure(err);
      if (!typed) throw;
      if (creating) throw fail::LinkCreatedThenFailed(typed->Reason()).Because(err);
      if (!reset.empty()) throw fail::LinkResetThenFailed(typed->Reason()).Because(err);
      throw *typed;
    }
    if (answer->Challenge) {
      const std::string account = answer->Account ? answer->Account->ID : "";
      // An answer without an account is kept with an empty id, which puts the owner decision off
      // until the code is accepted.
      pending_.put(answer->Challenge->ID, now(), base, account,
                   hostcontract::ParseTimestamp(answer->Challenge->ExpiresAt));
      answered_challenge = answer->Challenge;
    } else if (answer->Deleting) {
      deleting = answer->Deleting;
    } else {
      due = answer->SecondFactorDueAt;
      got = gotOf(*answer);
      decideFor(*got);
    }
  }

  if (answered_challenge) {
    // The earlier login was not touched, so the status still describes it.
    result.Status = std::make_shared<api::AccountStatus>(status(saved));
    result.Challenge = answered_challenge;
    return result;
  }
  if (deleting) {
    result.Status = std::make_shared<api::AccountStatus>(status(saved));
    result.Deleting = deleting;
    result.RecoveryCodes = recovery;
    return result;
  }

  // The device joins the account; the token of a failed registration is ended.
  {
    api::RegisterDeviceRequest r;
    // On a switch this is the other owner's device id, not that of the store now open.
    r.ID = decision->device;
    r.Name = device_name;
    try {
      opt_.Server->RegisterDevice(xctx, base, got->token, r);
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      endToken(ctx, base, got->token);
      ThrowMapped(err);
    }
  }
  const bool switching = !decision->switchOwner.empty();
  // The comparison keeps a token alive that the server handed out a second time; on a switch the
  // saved one is left alone.
  if (!switching && saved && !saved->Token.empty() && saved->Token != got->token) {
    endToken(ctx, saved->Server, saved->Token);
  }

  const std::shared_ptr<api::Account>& account = got->account;
  if (switching) {
    api::CreateLoginSessionResult answer;
    answer.Account = account;
    answer.Token = got->token;
    answer.ExpiresAt = got->expires;
    api::SignInResult r =
        switchTo(command_id, req, decision->switchOwner, decision->device, base, answer);
    r.RecoveryCodes = recovery;
    r.SecondFactorDueAt = due;
    return r;
  }
  if (decision->claim) {
    // The debt is noted before the claim, so that a stop between the two does not lose it; a claim
    // that throws takes it back.
    if (decision->owed) oweHandover();
    try {
      switcher()->Claim(owners::Who{.Owner = decision->claimOwner,
                                    .Server = base,
                                    .AccountID = account->ID,
                                    .Username = account->Username,
                                    .DeviceID = st_->DeviceID(),
                                    .UnsentMessages = 0});
    } catch (...) {
      if (decision->owed) owesNoHandover();
      throw;
    }
  }

  login row;
  row.Server = base;
  row.Username = account->Username;
  row.AccountID = account->ID;
  row.DisplayName = account->DisplayName;
  row.Email = account->Email.value_or("");
  row.Pronouns = static_cast<int64_t>(account->Pronouns.value_or(api::Pronouns::UNSET));
  row.Token = got->token;
  row.ExpiresAt = hostcontract::ParseTimestamp(got->expires);
  row.Registered = true;
  // Login row, forgotten uploads and receipt share one transaction, so a command is either done
  // and replayable or has left nothing.
  result = written<api::SignInResult>(command_id, req, [&](store::Tx& tx) {
    put(tx, row);
    forgetUploads(tx);
    api::SignInResult kept;
    kept.Status = std::make_shared<api::AccountStatus>(status(row));
    kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
    return kept;
  });
  // Woken only after the commit, so that they find the new login.
  wakeConns();
  logins_.move();

  // The login is already written, so a failed hand-over is logged and does not fail the sign-in.
  // After a refusal no new try is woken here; after another failure it is.
  if (decision->owed) {
    try {
      handOver(callContext(ctx));
    } catch (const std::exception& e) {
      if (base::Is(e, ErrHandoverRefused)) {
        log_.Warn(
            "the server refused the personal projects kept signed out; tried again at the next "
            "start or sign-in",
            {base::log::Err("error", e)});
      } else {
        log_.Warn(
            "the personal projects kept signed out are not handed to the account yet; "
            "tried again later",
            {base::log::Err("error", e)});
        wakeHandover();
      }
    }
  } else {
    wakeHandover();
  }
  // Set on the returned result only, not on the kept answer, so a replay does not give the
  // recovery codes again.
  result.RecoveryCodes = recovery;
  result.SecondFactorDueAt = due;
  return result;
}

// Checks the e-mail before the server, while SendResetCode does it the other way round; the order
// decides which error a request with both faults gets.
api::SendEmailCodeResult Service::SendEmailCode(const base::Context& ctx,
                                                const api::SendEmailCodeRequest& req) {
  const std::string email = Trimmed(std::string_view(req.Email));
  if (email.empty()) throw fail::LinkEmailMailCodeRequired();
  const std::string base = chooseServer(req.Server);
  api::SendSignUpCodeRequest r;
  r.Email = email;
  r.Language = req.Language;
  // A blank code is left unset, so the server does not see an empty one.
  if (std::string code = Trimmed(req.SignupCode); !code.empty()) r.SignupCode = code;
  auto answer = Mapped([&] { return opt_.Server->SendSignUpCode(callContext(ctx), base, r); });
  api::SendEmailCodeResult out;
  out.ExpiresAt = answer->ExpiresAt;
  out.ResendAt = answer->ResendAt;
  return out;
}

api::SendPasswordResetCodeResult Service::SendResetCode(const base::Context& ctx,
                                                        const api::SendResetCodeRequest& req) {
  const std::string base = factorServer(req.Server);
  const std::string email = Trimmed(std::string_view(req.Email));
  if (email.empty()) throw fail::LinkEmailMailCodeRequired();
  api::SendPasswordResetCodeRequest r;
  r.Email = email;
  r.Language = req.Language;
  return *Mapped([&] { return opt_.Server->SendPasswordResetCode(callContext(ctx), base, r); });
}

// Neither an empty challenge nor one missing from pending_ is refused here; that is left to the
// server.
api::StartSecondFactorResult Service::StartSignInFactor(const base::Context& ctx,
                                                        const api::StartSignInFactorRequest& req) {
  const std::string base = factorServer(req.Server);
  api::StartSecondFactorRequest r;
  r.Challenge = Trimmed(std::string_view(req.Challenge));
  r.Kind = req.Kind;
  r.Language = req.Language;
  return *Mapped([&] { return opt_.Server->StartSecondFactor(callContext(ctx), base, r); });
}

// Changes nothing in pending_, so the expiry noted at sign-in stays as it was.
api::SendSignInCodeResult Service::SendSignInFactorCode(
    const base::Context& ctx, const api::SendSignInFactorCodeRequest& req) {
  const std::string base = factorServer(req.Server);
  api::SendSignInCodeRequest r;
  r.Challenge = Trimmed(std::string_view(req.Challenge));
  r.Language = req.Language;
  return *Mapped([&] { return opt_.Server->SendSignInCode(callContext(ctx), base, r); });
}

}  // namespace quav::link::service
