// The device link: while signed in on a resident host, one worker follows the account's devices
// feed as a channel of the device link, keeps the link state the status shows, hands every frame
// to the records module's feed, and acts on the records meant for this device (control, release,
// delivery, presence). Its account task reads the account again when the link connects or a
// control record arrives, so that a name changed elsewhere reaches the login row.
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/backoff/backoff.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "app/port/errors.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/first_signal.h"
#include "base/number.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/identity.h"

namespace quav::link::service {

namespace {

// Names both the feed asked of the server and the worker's entry in conns_.workers, which
// therefore holds one worker at most.
constexpr char kDevices[] = "devices";
// The longest time between two looks at the login when no signal comes, so one that lapses without
// a signal is still noticed.
constexpr base::Duration kReconcileEvery = 60 * base::kSecond;
constexpr base::Duration kDeliveryMemory = 3600 * base::kSecond;
constexpr char kDisconnectedText[] =
    "disconnected from another device of the account; quav device reconnect brings it back";

// The feed while the records module has set none: every frame is taken and dropped.
class NoFeed final : public port::LinkFeed {
 public:
  void LinkConnected(bool) override {}
  // CursorOf reads the empty cursor as 0, so without a feed each attempt follows from the start.
  std::string LinkCursor(std::string_view) override { return ""; }
  void LinkFrame(std::string_view, std::string_view, const api::FeedFrame&) override {}
  void LinkLive(std::string_view, std::string_view, bool, bool, std::string_view) override {}
  void LinkPresence(std::string_view, std::string_view, const api::MemberPresence*) override {}
  void LinkPresenceMoved() override {}
};

// Lives as long as the process, so linkFeed can hand out a reference that outlasts its lock.
NoFeed& TheNoFeed() {
  static NoFeed feed;
  return feed;
}

// The cursor the feed keeps, as the position to follow on from.
int64_t CursorOf(const std::string& text) {
  // No text is position 0 and "42" is 42. Other text throws inside the attempt of workLink, which
  // counts it as a failed connection and tries again after a pause.
  if (text.empty()) return 0;
  std::optional<int64_t> n = base::ParseDecimal<int64_t>(text);
  if (!n) throw base::Error(fmt::format("the devices feed's cursor {} is no position", text));
  return *n;
}

// A body that is absent and one that does not parse look the same to the caller, so one unreadable
// record does not end the stream.
template <class R>
std::optional<R> Body(const api::FeedRecord& rec) {
  if (!rec.Body) return std::nullopt;
  try {
    return api::FromJSON<R>(*rec.Body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<const base::Signal> Service::LinkConnected() { return connects_.changed(); }
std::shared_ptr<const base::Signal> Service::LinkChanged() { return states_.changed(); }
int64_t Service::ReleaseSerial() const { return release_.load(); }
std::shared_ptr<const base::Signal> Service::ReleaseChanged() { return releases_.changed(); }

// One handler for each kind: a second call for the same kind replaces the first.
void Service::Subscribe(const std::string& kind, Handler handler) {
  std::lock_guard lock(link_.mu);
  link_.consumers[kind] = std::move(handler);
}

bool Service::cutOff() { return linkState() == api::LinkState::DISCONNECTED; }

api::LinkState Service::linkState() {
  std::lock_guard lock(link_.mu);
  return link_.state;
}

// Looked up for each use, so a newly set feed is reached by the next call. The reference is used
// after the lock is released, so the feed has to outlive the calls running on it.
port::LinkFeed& Service::linkFeed() {
  std::lock_guard lock(conns_.mu);
  return conns_.feed != nullptr ? *conns_.feed : TheNoFeed();
}

// A running worker follows on from the old feed's cursor, so it is stopped, and the wake lets
// RunLink start another that asks the new feed. Null brings back the feed that drops everything.
// This waits for the worker's end, so it must not be called from the worker's own callbacks.
void Service::FollowLink(port::LinkFeed* feed) {
  std::shared_ptr<worker> running;
  {
    std::lock_guard lock(conns_.mu);
    conns_.feed = feed;
    if (auto it = conns_.workers.find(kDevices); it != conns_.workers.end()) running = it->second;
  }
  if (!running) return;
  // Stops just the worker seen when the feed was set; one started since has the new feed already
  // and is kept.
  stopConns([&](const worker& w) { return &w != running.get(); });
  wakeConns();
}

void Service::RunLink(const base::Context& ctx) {
  if (!opt_.Link) return;
  const base::Context on = ctx.On(*clock_);
  while (!on.Done()) {
    // Taken before the login is read: a sign-in during reconcileConns then ends the wait below at
    // once instead of after a minute.
    std::shared_ptr<const base::Signal> moved = logins_.changed();
    reconcileConns(on);
    base::AwaitFirst(on.WithTimeout(kReconcileEvery), {conns_.wake.Pending(), moved});
    conns_.wake.Take();
  }
  stopConns(nullptr);
}

// Brings the worker in line with the login: none while signed out or unreadable, otherwise one
// with the login's server and token. A change of name alone leaves the worker running.
void Service::reconcileConns(const base::Context& ctx) {
  std::optional<login> at;
  try {
    at = signedIn();
  } catch (const std::exception&) {
    at.reset();
  }
  if (!at) {
    stopConns(nullptr);
    return;
  }
  stopConns([&](const worker& w) { return w.server == at->Server && w.token == at->Token; });
  if (!opt_.Link) return;
  // Held from the check to the entry in the map, so a worker is not started twice and stopConns
  // cannot miss one that is just starting.
  std::lock_guard lock(conns_.mu);
  if (conns_.workers.count(kDevices) != 0) return;
  auto w = std::make_shared<worker>();
  w->server = at->Server;
  w->token = at->Token;
  w->scope = std::make_unique<base::CancelScope>(ctx);
  w->done = std::make_shared<base::Signal>();
  const bool started = tasks_.Start([this, w](std::stop_token stop) {
    // A stop of the task group cancels the worker's scope, and through it the open stream and the
    // waits.
    std::stop_callback end(stop, [w] { w->scope->Cancel(); });
    try {
      workLink(w->scope->context(), w);
    } catch (const std::exception& e) {
      log_.Error("the device link's worker failed", {base::log::Err("error", e)});
    }
    // stopConns waits for this signal, so it has to come after a failure too.
    w->done->Notify();
  });
  if (!started) {
    // The worker is not entered in the map, so the next pass of RunLink tries to start one again.
    w->done->Notify();
    return;
  }
  conns_.workers[kDevices] = w;
}

// Stops the workers that keep does not spare; an empty keep spares none. On return the removed
// workers have ended.
void Service::stopConns(const std::function<bool(const worker&)>& keep) {
  std::vector<std::shared_ptr<worker>> removed;
  {
    std::lock_guard lock(conns_.mu);
    for (auto it = conns_.workers.begin(); it != conns_.workers.end();) {
      if (keep && keep(*it->second)) {
        ++it;
        continue;
      }
      it->second->scope->Cancel();
      removed.push_back(it->second);
      it = conns_.workers.erase(it);
    }
  }
  // Waits with the lock released: a worker takes conns_.mu in linkFeed on its way out and could
  // not end otherwise.
  for (const auto& w : removed) w->done->Wait();
}

// The current login as long as it has the worker's server and token. Registered is not compared,
// so callers look at it themselves.
std::optional<Service::login> Service::ownLogin(const worker& w) {
  try {
    login at = signedIn();
    if (at.Server == w.server && at.Token == w.token) return at;
  } catch (const std::exception&) {
    // Signed out, rejected, expired or unreadable: the worker has no login to act on.
  }
  return std::nullopt;
}

// Returns when the context ends, the delay runs out, the link is woken, or the login appears, goes
// or changes its registration against seen. Without a delay there is no time limit.
void Service::waitLink(const base::Context& ctx, const worker& w, const std::optional<login>& seen,
                       std::optional<base::Duration> delay) {
  const base::Context within = delay ? ctx.WithTimeout(*delay) : ctx;
  while (!within.Done()) {
    // The login is read again after each move and compared with the one the last attempt acted
    // on: a login change given out after the attempt had already read it is no news to it, and
    // must not undo a refusal the server gave since.
    std::shared_ptr<const base::Signal> moved = logins_.changed();
    const std::optional<login> now_at = ownLogin(w);
    // Server and token need no comparison, as ownLogin gives a login just when they match the
    // worker's. A changed name moves logins_ too, but the wait goes on.
    if (now_at.has_value() != seen.has_value() ||
        (now_at && now_at->Registered != seen->Registered)) {
      return;
    }
    base::AwaitFirst(within, {link_.wake.Pending(), moved});
    if (link_.wake.Take()) return;
  }
}

// Changes state, text and control word under one lock and gives the signals after it, so that a
// woken reader can take the lock and finds the new state. The text is replaced even when the state
// stays, but the log gets a line on a change of state alone.
void Service::setLink(api::LinkState state, std::string text) {
  api::LinkState was;
  {
    std::lock_guard lock(link_.mu);
    was = link_.state;
    if (was != state) {
      // CONNECTING with a text is a retry after a failure and is a warning; without one it is a
      // plain attempt.
      const bool warn = state == api::LinkState::DISCONNECTED ||
                        (state == api::LinkState::CONNECTING && !text.empty());
      log_.Log(warn ? base::log::kWarn : base::log::kInfo,
               "link " + base::AsciiLower(api::String(state)), {{"error", text}});
    }
    link_.state = state;
    link_.lastErr = std::move(text);
    // Other states keep the word that the last control record gave.
    if (state == api::LinkState::OFF) link_.control = "none";
    if (state == api::LinkState::DISCONNECTED) link_.control = "disconnected";
  }
  if ((was == api::LinkState::DISCONNECTED) != (state == api::LinkState::DISCONNECTED)) {
    // The login's CutOff has changed.
    wakeConns();
    logins_.move();
  }
  // The counterpart of LinkConnected(true) in linkFrame, sent once for each connection that is
  // left.
  if (was == api::LinkState::CONNECTED && state != was) linkFeed().LinkConnected(false);
  if (state != was) states_.move();
}

// Each pass reads the login, follows the stream until it ends, and sorts the ending: cut off or
// refused waits for a wake or a login change, anything else waits for a pause and tries again.
void Service::workLink(const base::Context& ctx, const std::shared_ptr<worker>& w) {
  const base::Context on = ctx.On(*clock_);
  // A wake given before this worker began is served by its first attempt.
  link_.wake.Take();
  // Ends when the same context does, which is also what ends the loop below, so the join at the
  // end does not hang on a running link.
  std::jthread account([this, on, w] { followAccount(on, *w); });
  backoff::Backoff pauses(base::kSecond, 30 * base::kSecond);
  std::atomic<bool> framed{false};  // a frame came since the last failure was counted
  while (!on.Done()) {
    // A worker whose login another has replaced acts as signed out until the run loop replaces
    // it: the old token is not sent again, and no refusal of it shows as the new login's.
    const std::optional<login> own = ownLogin(*w);
    if (!own) {
      setLink(api::LinkState::OFF, "");
      waitLink(on, *w, own, std::nullopt);
      continue;
    }
    const login& at = *own;
    if (!at.Registered) {
      setLink(api::LinkState::OFF, "this device is revoked on the server; sign in again");
      waitLink(on, *w, own, std::nullopt);
      continue;
    }
    // The state stays CONNECTING until the first frame; linkFrame sets CONNECTED, as an open
    // stream alone proves nothing.
    setLink(api::LinkState::CONNECTING, "");
    std::exception_ptr failure;
    try {
      // Asked anew for each attempt, so the stream goes on from what the feed has kept by now.
      const int64_t cursor = CursorOf(linkFeed().LinkCursor(w->server));
      opt_.Server->StreamFeed(on, w->server, w->token, kDevices, cursor, "", st_->DeviceID(),
                              [&](const api::FeedFrame& frame) {
                                framed = true;
                                linkFrame(*w, at, frame);
                              });
    } catch (...) {
      failure = std::current_exception();
    }
    if (on.Done()) {
      // The worker's own end is told to the feed with the fourth argument true and no text; a lost
      // stream comes below with false and its reason.
      linkFeed().LinkLive(w->server, w->token, false, true, "");
      break;
    }
    // A stream that ends without an exception is treated as a lost connection too, and is followed
    // by a pause.
    const std::string text = failure ? base::TextOf(failure) : "the stream ended";
    linkFeed().LinkLive(w->server, w->token, false, false, text);
    const auto* said = failure ? base::As<port::ServerError>(failure) : nullptr;
    // Has to come before the next branch: both share the code FAILED_PRECONDITION, and just the
    // word in the message tells a cut-off from another refusal.
    if (said != nullptr && said->Code() == "FAILED_PRECONDITION" &&
        said->Message().find("disconnected") != std::string::npos) {
      setLink(api::LinkState::DISCONNECTED, kDisconnectedText);
      waitLink(on, *w, own, std::nullopt);
    } else if (said != nullptr &&
               (said->Code() == "UNAUTHENTICATED" || said->Code() == "FAILED_PRECONDITION")) {
      setLink(api::LinkState::OFF, "the server says: " + said->Message());
      waitLink(on, *w, own, std::nullopt);
    } else {
      setLink(api::LinkState::CONNECTING, text);
      // A connection that brought a frame starts the pauses afresh; attempts that fail without one
      // let them grow towards 30 s.
      if (framed.exchange(false)) pauses.Reset();
      base::Duration hint{0};
      if (const auto* later = failure ? base::As<port::ReconnectAfter>(failure) : nullptr) {
        hint = later->After();
      }
      waitLink(on, *w, own, pauses.Next(hint));
    }
  }
  setLink(api::LinkState::OFF, "");
  account.join();
}

// Runs inside StreamFeed for each frame. The feed gets the frame first, then the state and its
// signals follow, and the records for this device are acted on last.
void Service::linkFrame(const worker& w, const login& at, const api::FeedFrame& frame) {
  port::LinkFeed& feed = linkFeed();
  feed.LinkFrame(w.server, w.token, frame);
  bool connected_now = false;
  {
    std::lock_guard lock(link_.mu);
    // True for the first frame of a connection alone, so the signals below are given once and not
    // with each frame.
    connected_now = link_.state != api::LinkState::CONNECTED;
    link_.state = api::LinkState::CONNECTED;
    link_.lastErr.clear();
  }
  if (connected_now) {
    log_.Info("link connected", {{"server", w.server}});
    connects_.move();
    states_.move();
    feed.LinkConnected(true);
    link_.me.Give();
  }
  if (frame.Upto) {
    // Upto outweighs Reset when a frame has both.
    feed.LinkLive(w.server, w.token, true, false, "");
  } else if (frame.Reset.value_or(false)) {
    feed.LinkLive(w.server, w.token, false, false, "");
  }
  linkRecords(frame, at);
}

void Service::linkRecords(const api::FeedFrame& frame, const login& at) {
  bool presence = false;
  for (const auto& rec : frame.GetRecords()) {
    if (!rec || rec->Removed.value_or(false)) continue;
    if (rec->Kind == "control") {
      // Control records of the account's other devices arrive here too and are passed over.
      if (rec->Key != st_->DeviceID()) continue;
      std::optional<api::LinkFrame> body = Body<api::LinkFrame>(*rec);
      if (!body) continue;
      {
        std::lock_guard lock(link_.mu);
        link_.control = base::AsciiLower(api::String(body->Control));
      }
      link_.me.Give();
    } else if (rec->Kind == "release") {
      std::optional<api::ReleaseFrame> body = Body<api::ReleaseFrame>(*rec);
      if (!body) continue;
      int64_t cur = release_.load();
      bool newer = false;
      // The serial moves upwards alone: at 7, a record with 5 is ignored and one with 9 is stored.
      // A failed exchange loads the present value into cur, so the loop ends once another thread
      // has stored the same or more.
      while (body->Serial > cur) {
        if (release_.compare_exchange_weak(cur, body->Serial)) {
          newer = true;
          break;
        }
      }
      if (newer) releases_.move();
    } else if (rec->Kind == "delivery") {
      if (std::optional<api::DeliveryFrame> body = Body<api::DeliveryFrame>(*rec)) {
        linkDelivery(*body, at);
      }
    } else if (rec->Kind == "presence") {
      presence = true;
      std::optional<api::MemberPresence> body = Body<api::MemberPresence>(*rec);
      const bool readable = body && !body->AccountID.empty();
      // An unreadable record, or one without an account id, is still reported, as null, so the
      // feed learns that some presence changed.
      linkFeed().LinkPresence(at.Server, at.Token, readable ? &*body : nullptr);
    }
  }
  // Once for the frame, after all its presence records have been handed over.
  if (presence) linkFeed().LinkPresenceMoved();
}

// Asks and marks in one step under the lock, so of two equal keys one gets false. Entries older
// than an hour are dropped on each call, which bounds the map; a repeat does not renew its entry's
// time.
bool Service::seen(const std::string& key) {
  std::lock_guard lock(link_.mu);
  const base::Time t = now();
  for (auto it = link_.handled.begin(); it != link_.handled.end();) {
    it = t - it->second > kDeliveryMemory ? link_.handled.erase(it) : std::next(it);
  }
  return !link_.handled.try_emplace(key, t).second;
}

void Service::linkDelivery(const api::DeliveryFrame& d, const login& at) {
  // The key joins id and time, so the same delivery given out with another time is handled again.
  // It is marked before the handler runs: a handler that throws is not called again for a repeat.
  if (!seen(d.ID + "@" + d.At)) {
    Handler handler;
    {
      std::lock_guard lock(link_.mu);
      if (auto it = link_.consumers.find(d.Kind); it != link_.consumers.end()) {
        // Copied so that it runs without the lock and may itself call Subscribe or read the link
        // state. A kind without a handler is acknowledged all the same.
        handler = it->second;
      }
    }
    if (handler) {
      try {
        handler(d.Key, d.Body);
      } catch (const std::exception&) {
        // The handler's own failure: the delivery is still acknowledged, as it was received.
      }
    }
  }
  api::ReceivedDeliveryRequest ack;
  ack.ID = st_->DeviceID();
  ack.Delivery = d.ID;
  try {
    // Uses a context of its own, so stopping the worker does not cancel the acknowledgement.
    opt_.Server->ReceivedDelivery(callContext(base::Context()), at.Server, at.Token, ack);
  } catch (const std::exception&) {
    // A lost acknowledgement is sent again when the delivery comes again.
  }
}

void Service::followAccount(const base::Context& ctx, const worker& w) {
  while (!ctx.Done()) {
    base::AwaitFirst(ctx, {link_.me.Pending()});
    // Taken before the read: several requests that piled up cost one read, and one that comes
    // during the read leads to another.
    link_.me.Take();
    if (ctx.Done()) return;
    readAccount(ctx, w);
  }
}

// Reads the login before and after asking the server and writes the answer only if the login's
// names stood still in between.
void Service::readAccount(const base::Context& ctx, const worker& w) {
  std::optional<login> first;
  try {
    first = read();
  } catch (const std::exception&) {
    return;
  }
  api::GetMeResult me;
  try {
    me = *opt_.Server->GetMe(callContext(ctx), w.server, w.token, api::GetMeRequest{});
  } catch (const std::exception& e) {
    if (!ctx.Done()) {
      log_.Debug("the account was not read again; the link's next connection or control asks again",
                 {base::log::Err("error", e)});
    }
    return;
  }
  if (!me.Account) return;
  const api::Account& acc = *me.Account;
  bool again = false;
  bool wrote = false;
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<login> row = get(tx);
      // The login may have been replaced or rejected during the call; an answer for another
      // account or token must not reach the row.
      if (!row || row->Server != w.server || row->Token != w.token || row->AccountID != acc.ID ||
          !row->Rejected.empty()) {
        return;
      }
      // A change made here during the call may be newer than the answer: with a rename from A to B
      // under way, an answer that still says A would undo it. Nothing is written and the account
      // is asked for again.
      if (!first || row->Username != first->Username || row->DisplayName != first->DisplayName ||
          row->Email != first->Email || row->Pronouns != first->Pronouns) {
        again = true;
        return;
      }
      const std::string email = acc.Email.value_or("");
      const int64_t pronouns = static_cast<int64_t>(acc.Pronouns.value_or(api::Pronouns::UNSET));
      // Equal values skip the write and with it logins_.move(), so a mere reconnect does not stir
      // those who wait for login changes.
      if (row->Username == acc.Username && row->DisplayName == acc.DisplayName &&
          row->Email == email && row->Pronouns == pronouns) {
        return;
      }
      row->Username = acc.Username;
      row->DisplayName = acc.DisplayName;
      row->Email = email;
      row->Pronouns = pronouns;
      put(tx, *row);
      wrote = true;
    });
  } catch (const std::exception& e) {
    log_.Warn(
        "the account read again is not kept; the link's next connection or control reads it "
        "again",
        {base::log::Err("error", e)});
    return;
  }
  // Signalled after the commit, so whoever wakes reads the new row.
  if (again) link_.me.Give();
  if (wrote) {
    log_.Info("the account's name changed elsewhere; the login follows");
    logins_.move();
  }
}

void Service::ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req) {
  const login at = signedIn();
  if (!at.Registered) throw base::Error("this device is not registered on the server");
  api::ReportUpdateRequest r = req;
  // This device's id replaces whatever id the caller filled in. Failures of the call go to the
  // caller, with no retry here.
  r.ID = st_->DeviceID();
  opt_.Server->ReportUpdate(callContext(ctx), at.Server, at.Token, r);
}

void Service::ReportDeviceChecks(const base::Context& ctx,
                                 const std::vector<api::DeviceCheck>& checks) {
  const login at = signedIn();
  if (!at.Registered) throw base::Error("this device is not registered on the server");
  api::ReportDeviceChecksRequest r;
  r.ID = st_->DeviceID();
  r.Checks = std::vector<std::shared_ptr<api::DeviceCheck>>{};
  for (const api::DeviceCheck& c : checks)
    r.Checks->push_back(std::make_shared<api::DeviceCheck>(c));
  opt_.Server->ReportDeviceChecks(callContext(ctx), at.Server, at.Token, r);
}

// Leaves the fields alone while signed out. State, control and error are read under one lock, so
// they belong together.
void Service::linkStatus(api::AccountStatus& s) {
  if (!s.SignedIn) return;
  std::lock_guard lock(link_.mu);
  s.Link = link_.state;
  try {
    // The word is kept in lower case, so "none" is looked up as "NONE".
    s.Control = api::DeviceControlFromString(base::AsciiUpper(link_.control));
  } catch (const std::exception&) {
    // A control without a name is left out.
  }
  if (!link_.lastErr.empty()) s.LinkError = link_.lastErr;
}

}  // namespace quav::link::service
