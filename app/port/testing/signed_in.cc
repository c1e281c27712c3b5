#include "app/port/testing/signed_in.h"

#include <chrono>

#include "server/api/fail/catalogue.h"

namespace quav::port::testing {

port::Login DefaultLogin() {
  return {.Server = "https://account.test",
          .Token = "tk-1",
          .AccountID = "ac_1",
          .Username = "me",
          .Registered = true,
          .Epoch = "1"};
}

FakeSignedIn::FakeSignedIn() : login(DefaultLogin()) {}

FakeSignedIn::FakeSignedIn(std::optional<port::Login> l)
    : login(l ? std::move(*l) : DefaultLogin()), signedIn(l.has_value()) {}

port::Login FakeSignedIn::CurrentLogin() {
  std::function<void()> hook;
  std::shared_ptr<base::Signal> follower;
  {
    std::lock_guard lock(marks_);
    ++reads_;
    if (during_ && reads_ == during_at_) hook = std::exchange(during_, nullptr);
    if (std::this_thread::get_id() == follower_) follower = follower_read_;
  }
  read_.notify_all();
  if (follower) follower->Notify();
  if (hook) hook();
  std::lock_guard lock(mu);
  if (!signedIn) throw fail::LinkHostSignedOutRunQuav();
  return login;
}

std::optional<port::Login> FakeSignedIn::LoginInForce() {
  try {
    return CurrentLogin();
  } catch (const fail::Error&) {
    return std::nullopt;
  }
}

std::string FakeSignedIn::SignedInAccount() {
  std::lock_guard lock(mu);
  return signedIn ? login.AccountID : std::string();
}

std::pair<std::string, std::string> FakeSignedIn::Signed() {
  std::lock_guard lock(mu);
  if (!signedIn || login.AccountID.empty() || login.Username.empty()) return {};
  return {login.AccountID, login.Username};
}

port::SignedInPerson FakeSignedIn::Person() {
  ++person_reads_;
  std::lock_guard lock(mu);
  if (!signedIn) return {};
  return {.Username = login.Username, .Pronouns = pronouns};
}

std::shared_ptr<const base::Signal> FakeSignedIn::LoginChanged() {
  // The signal is taken with the count, so that a change the count lets the test make fires it.
  std::shared_ptr<const base::Signal> taken;
  {
    std::lock_guard lock(marks_);
    ++taken_;
    taken = changed_;
  }
  read_.notify_all();
  return taken;
}

std::shared_ptr<const base::Signal> FakeSignedIn::LinkConnected() {
  std::lock_guard lock(marks_);
  follower_ = std::this_thread::get_id();
  return connected_;
}

std::shared_ptr<const base::Signal> FakeSignedIn::LinkChanged() {
  std::lock_guard lock(marks_);
  return moved_;
}

std::shared_ptr<base::Signal> FakeSignedIn::Fire(std::shared_ptr<base::Signal>& s) {
  return std::exchange(s, std::make_shared<base::Signal>());
}

void FakeSignedIn::Change(const std::function<void(port::Login&, bool&)>& edit) {
  if (edit) {
    std::lock_guard lock(mu);
    edit(login, signedIn);
  }
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(marks_);
    fired = Fire(changed_);
  }
  fired->Notify();
}

void FakeSignedIn::Set(std::optional<port::Login> l) {
  Change([&](port::Login& now, bool& in) {
    in = l.has_value();
    if (l) now = std::move(*l);
  });
}

void FakeSignedIn::SetSignedIn(bool in) {
  Change([in](port::Login&, bool& now) { now = in; });
}

void FakeSignedIn::SignIn(std::string server, std::string account, std::string epoch) {
  Change([&](port::Login& l, bool& in) {
    l.Server = std::move(server);
    l.AccountID = std::move(account);
    l.Epoch = epoch.empty() ? std::to_string(std::stoll(l.Epoch) + 1) : std::move(epoch);
    in = true;
  });
}

void FakeSignedIn::SignOut() {
  Change([](port::Login& l, bool& in) {
    l.Epoch = std::to_string(std::stoll(l.Epoch) + 1);
    in = false;
  });
}

void FakeSignedIn::SetCutOff(bool cut) {
  Change([cut](port::Login& l, bool&) { l.CutOff = cut; });
}

void FakeSignedIn::Reconnect() {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(marks_);
    fired = Fire(connected_);
  }
  fired->Notify();
}

void FakeSignedIn::MoveLink() {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(marks_);
    fired = Fire(moved_);
  }
  fired->Notify();
}

int FakeSignedIn::Reads() {
  std::lock_guard lock(marks_);
  return reads_;
}

bool FakeSignedIn::AwaitReads(int n) {
  std::unique_lock lock(marks_);
  return read_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= n; });
}

bool FakeSignedIn::AwaitTaken(int n) {
  std::unique_lock lock(marks_);
  return read_.wait_for(lock, std::chrono::minutes(1), [&] { return taken_ >= n; });
}

void FakeSignedIn::During(std::function<void()> fn, int nth) {
  std::lock_guard lock(marks_);
  during_ = std::move(fn);
  during_at_ = reads_ + nth;
}

bool FakeSignedIn::Settle() {
  for (int i = 0; i < 2; ++i) {
    const int seen = Reads();
    Change();
    std::unique_lock lock(marks_);
    if (!read_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ > seen; })) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const base::Signal> FakeSignedIn::NextFollowerRead() {
  std::lock_guard lock(marks_);
  follower_read_ = std::make_shared<base::Signal>();
  return follower_read_;
}

}  // namespace quav::port::testing
