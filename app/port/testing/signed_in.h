// The signed-in account as a test sets it: signed in with a registered login until told
// otherwise. Every change of the login fires LoginChanged; the device link's signals fire when the
// test says. Signed out, CurrentLogin answers the link's own refusal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/port/link.h"
#include "app/port/server.h"
#include "base/signal.h"

namespace quav::port::testing {

// The login a FakeSignedIn signs in with unless given one: ac_1 ("me") at https://account.test
// with token tk-1, registered, in epoch "1".
port::Login DefaultLogin();

class FakeSignedIn : public port::SignedIn {
 public:
  // Signed in as DefaultLogin().
  FakeSignedIn();
  // Signed in as the login; none: signed out, with the default login kept for a later sign-in.
  explicit FakeSignedIn(std::optional<port::Login> login);

  // The signals: each fires once, when the test changes what it tells of.
  std::shared_ptr<const base::Signal> LoginChanged() override;
  std::shared_ptr<const base::Signal> LinkConnected() override;
  std::shared_ptr<const base::Signal> LinkChanged() override;
  // The readings, of the login as it stands.
  port::Login CurrentLogin() override;
  // CurrentLogin's answer, none where it refuses; a read as CurrentLogin's is.
  std::optional<port::Login> LoginInForce() override;
  // The login's account while signed in, else empty.
  std::string SignedInAccount() override;
  // The login's account and user name while signed in with both, else empty.
  std::pair<std::string, std::string> Signed() override;
  // The login's user name with the pronouns set, while signed in.
  port::SignedInPerson Person() override;

  // ---- what the test sets; a change made under mu alone fires nothing ----
  std::mutex mu;  // guards login, signedIn and pronouns
  port::Login login;
  bool signedIn = true;
  int pronouns = 0;

  // Edits the sign-in (none: changes nothing) and fires LoginChanged.
  void Change(const std::function<void(port::Login&, bool& signed_in)>& edit = nullptr);
  // Signs in as the login, or out (none).
  void Set(std::optional<port::Login> l);
  // Signs in or out with the login as it stands.
  void SetSignedIn(bool in);
  // Signs in to the server in a new epoch (the one given, else the next).
  void SignIn(std::string server, std::string account = "ac_1", std::string epoch = "");
  // Signs out in a new epoch.
  void SignOut();
  void SetCutOff(bool cut);
  // Fire the device link's connect and its change of state.
  void Reconnect();
  void MoveLink();

  // ---- what the test reads ----
  // The CurrentLogin calls so far, and the Person calls.
  int Reads();
  int PersonReads() const { return person_reads_; }
  // Waits until CurrentLogin was called n times in all.
  bool AwaitReads(int n);
  // Waits until LoginChanged was asked for n times in all, so that a follower is known to wait
  // on the signal a change is to fire.
  bool AwaitTaken(int n);
  // Runs fn inside the nth CurrentLogin from now, once, before it answers (a login that moves
  // between two readings).
  void During(std::function<void()> fn, int nth = 1);
  // Returns once a loop that follows the login has finished the round of every change made before
  // the call: two changes that change nothing, each read by a later round. False when no round
  // reads in time.
  bool Settle();
  // Notified at the next CurrentLogin of the thread that last asked for LinkConnected.
  std::shared_ptr<const base::Signal> NextFollowerRead();

 private:
  static std::shared_ptr<base::Signal> Fire(std::shared_ptr<base::Signal>& s);

  std::atomic<int> person_reads_{0};
  std::mutex marks_;  // guards everything below
  std::condition_variable_any read_;
  int reads_ = 0;
  int taken_ = 0;
  std::function<void()> during_;
  int during_at_ = 0;
  std::thread::id follower_;
  std::shared_ptr<base::Signal> follower_read_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> connected_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

}  // namespace quav::port::testing
