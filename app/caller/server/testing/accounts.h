// Accounts on the scripted account server: sign-in with an optional second factor, tokens, the
// device registry with disconnects, reconnects and revokes, profile reads and edits, the devices
// feed of each open device link, and the hand-over of personal work, so that a host can sign in
// and stay linked as it does against a real server.
//
//   AccountServer server;
//   Accounts accounts(server);
//   accounts.Add({.id = "acc_1", .email = "ann@example.com", .password = "pw",
//                 .username = "ann", .factor_code = "123456"});
//   ... the host signs in at server.Url() ...
//   accounts.Control(device, api::DeviceControl::DISCONNECTED);
//
// It scripts these operations of the route table: identity CreateLoginSession, CompleteSignIn,
// SendSignInCode, StartSecondFactor, SendSignUpCode, SendPasswordResetCode, SignUp,
// ResetPassword, RestoreMyAccount, GetMe, UpdateMe, UpdateMyAvatar, EndLoginSession; devices
// RegisterDevice, ListDevices, DisconnectDevice, ReconnectDevice, RevokeDevice, ReceivedDelivery,
// ChangeLink; project ImportPersonalWork; sessions GetSessionMeta; and decides the device link's
// openings (a disconnected or revoked device, or a token that is not valid, is refused, as is a
// channel added to one). Every devices channel begins with one frame up to the feed's head, so that
// the link reads as connected, holding a "device" record of each of the account's devices, as a
// real server's feed does; a device registered is told to every open link of its account the same
// way. The object may go before the server: what the scripted operations use stays with them.
//
// An account with a factor code is answered with a challenge offering its methods (of the kind
// "enroll" when it is to enrol one), which CompleteSignIn answers with the code by one of them,
// handing out two recovery codes. An account being deleted answers a sign-in (after its second
// factor, when it has one) with the deletion and a restore ticket instead of a token;
// RestoreMyAccount with that ticket ends the deletion and signs in. SignUp adds an account (refused
// when the e-mail has one); a ResetPassword with the account's reset code sets its password and
// ends its tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
enum class DeviceControl : int64_t;
struct AccountDeleting;
struct ImportPersonalWorkRequest;
struct MemberPresence;
}  // namespace quav::api

namespace quav::server::testing {

class Accounts {
 public:
  struct Account {
    std::string id;
    std::string email;
    std::string password;
    std::string username;
    std::string display_name;
    std::string mail;         // the profile's e-mail address; empty: none
    int64_t pronouns = 0;     // 0: none named
    std::string factor_code;  // the second factor's code; empty: the account has none
    std::string reset_code;   // the code ResetPassword takes; empty: none is taken
    bool deleting = false;    // the account is being deleted: sign-ins get a restore ticket
    // The methods its sign-in challenge offers, in order; empty: "totp" alone.
    std::vector<std::string> factor_methods;
    // The server asks the account to enrol its factor: the challenge is of the kind "enroll".
    bool enroll = false;
  };
  struct Options {
    // The expiry of every token and challenge, as the wire writes it.
    std::string expires_at = "2099-01-01T00:00:00.000Z";
    // Whether a revoke's answer certifies completion under the login-proof drain policy.
    bool certify_revokes = true;
  };

  explicit Accounts(AccountServer& server) : Accounts(server, Options{}) {}
  Accounts(AccountServer& server, Options options);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  void Add(Account account);
  // The account of that e-mail (sign-in address) as the server holds it now; none when no
  // account has it.
  std::optional<Account> Find(const std::string& email) const;
  // Reads the account of an id as the server holds it at each call; the reader may outlive this
  // object, as the scripted operations do.
  std::function<std::optional<Account>(const std::string& id)> ByID() const;
  // Reads the account whose token a request bears, and the account of a username, as ByID does;
  // none for a token not valid or ended, or a username no account has. Adder adds an account as
  // Add does, and may outlive this object too.
  std::function<std::optional<Account>(const Request& r)> CallerOf() const;
  std::function<std::optional<Account>(const std::string& username)> ByUsername() const;
  std::function<void(Account)> Adder() const;
  void SetCertifyRevokes(bool certify);

  // The tokens issued, in order, and whether one was ended (signed out).
  std::vector<std::string> Tokens() const;
  bool Ended(const std::string& token) const;
  // Waits until the token was ended; false when ctx ends first.
  bool AwaitEnded(const base::Context& ctx, const std::string& token) const;
  // The devices registered: id to name.
  std::map<std::string, std::string> Devices() const;
  // A device of the account (by id) registered elsewhere, as another host of it would be.
  void AddDevice(const std::string& account, const std::string& device, const std::string& name);
  // Whether such a device is online, as its own link to the server would make it (a device of a
  // link opened here is online while the link is, whatever this says).
  void SetOnline(const std::string& device, bool online);
  bool Disconnected(const std::string& device) const;
  bool Revoked(const std::string& device) const;

  // Disconnects the device from another device of the account (as DisconnectDevice does): its
  // devices channels end with FAILED_PRECONDITION "this device is disconnected", and its links are
  // refused so until a ReconnectDevice of it.
  void Disconnect(const std::string& device);

  // Records on the devices feed of every open link: control keyed by a device, a release
  // serial, a delivery for a device, a member's presence.
  void Control(const std::string& device, api::DeviceControl control);
  void Release(int64_t serial);
  void Deliver(const std::string& device, const std::string& id, const std::string& kind,
               const std::string& key, const std::string& body, const std::string& at);
  // Waits until a device acknowledged the delivery of that id (ReceivedDelivery); false when
  // ctx ends first.
  bool AwaitReceived(const base::Context& ctx, const std::string& delivery) const;
  void Presence(const api::MemberPresence& presence);
  // The account's devices, each as a "device" record of its own (as ListDevices lists it), on
  // the devices feed of every open link.
  void ShowDevices(const std::string& account);

  // The hand-over batches received, in order; and a refusal for the next ones (code name, field
  // and message; an empty code takes them again).
  std::vector<api::ImportPersonalWorkRequest> Imports() const;
  void RefuseImports(std::string code, std::string field = "", std::string message = "refused");
  // Session metas the server holds only after this many more reads of each (0: at once).
  void HoldMetasAfter(int reads);

 private:
  // What the scripted operations read and change. They hold it with the server, not this
  // object: the server's threads may still be answering a request its client gave up on while a
  // test's fixture takes this object down before the server.
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
