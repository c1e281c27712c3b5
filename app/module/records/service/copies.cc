// The followed sessions of other devices and the one followed-sessions stream over them.
#include "app/module/records/service/copies.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/records/service/marks.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/record_json.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

// The window is counted from the last follow call, so a session followed at 0 s and again at 50 s
// stays until 110 s.
constexpr base::Duration kFollowFor = std::chrono::seconds(60);
constexpr base::Duration kEvery = std::chrono::seconds(5);
// The wait after a stream that ended by itself. kEvery still applies after it: a stream opened at
// 0 s that ends at once pauses until 2 s and opens again at 5 s.
constexpr base::Duration kPause = std::chrono::seconds(2);
// The gap between two moves of one pacer: hints at 0 s, 0.3 s and 0.8 s give a move at 0 s and one
// at 1 s that names the sessions of the last two.
constexpr base::Duration kPace = std::chrono::seconds(1);

// Cuts at the first slash: "dev/s0" gives "s0", and a key without a slash comes back whole.
std::string sessionOf(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The positions a "messages" hint reached, read apart from its items so that a frame whose items
// do not decode still tells where the stream stands.
struct reachedAt {
  int64_t messages_to = 0;
  int64_t turns_to = 0;
  int64_t requests_to = 0;
  bool reset = false;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"messages_to", &reachedAt::messages_to},
                 base::record_json::Member{"turns_to", &reachedAt::turns_to},
                 base::record_json::Member{"requests_to", &reachedAt::requests_to},
                 base::record_json::Member{"reset", &reachedAt::reset}};
};

// Turns a failed decode into nullopt, so that one bad body neither throws out of onFrame nor stops
// the hints after it.
template <class R>
std::optional<R> decoded(std::string_view body) {
  try {
    return api::FromJSON<R>(body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void Copies::Keeper::keepFrame(std::string_view, const std::string&,
                               const api::SessionMessagesFrame&) {}
void Copies::Keeper::keepStatus(std::string_view, const std::string&,
                                const api::SessionStatusFrame&) {}
void Copies::Keeper::uncover(const std::string&) {}

// One opened stream: the keys it was opened for, its login's server, its pace queue (one place)
// and its report.
struct Copies::Stream {
  // keys and server are filled before the threads start and then only read, so they need no lock.
  // err is read once the streamer has been joined.
  std::set<std::string> keys;
  std::string server;
  bool pace = false;      // under mu
  bool reported = false;  // under mu
  std::exception_ptr err;
};

Copies::Copies(std::string own, port::Server* server, base::Duration timeout,
               base::TimeSource& clock, Marks& marks, Watched& watched, Keeper& keeper,
               std::function<port::Login()> signedIn)
    : own_(std::move(own)),
      server_(server),
      timeout_(timeout),
      clock_(clock),
      marks_(marks),
      watched_(watched),
      keeper_(keeper),
      signedIn_(std::move(signedIn)) {
  // The hook captures this, so the watched set may change only while this object lives.
  watched_.onSet = [this] { poke(); };
}

// moved is null until this has run, so moveLocked calls it before notifying. started keeps a later
// call from replacing a signal that a reader already holds.
void Copies::initLocked() {
  if (started) return;
  started = true;
  moved = std::make_shared<base::Signal>();
  followFor = kFollowFor;
  every = kEvery;
}

void Copies::poke() {
  std::lock_guard lock(mu);
  ++wakes_;
  cv_.notify_all();
}

// Holders of the old signal wake, while later readers get one that has not fired. RunCopies
// compares the pointer, so the replacement itself makes it open a new stream.
void Copies::moveLocked() {
  initLocked();
  moved->Notify();
  moved = std::make_shared<base::Signal>();
  ++wakes_;
  cv_.notify_all();
}

void Copies::follow(const std::string& device, const std::string& session) {
  if (device.empty() || device == own_) return;
  std::lock_guard lock(mu);
  initLocked();
  const std::string key = device + "/" + session;
  const base::Instant now = clock_.Steady();
  // A renewal leaves moved and wakes_ alone, so the open stream stays. The follow task still wakes
  // at the old deadline, rereads the windows and goes on.
  if (auto it = open.find(key); it != open.end()) {
    it->second = now + followFor;
    return;
  }
  // A full register first gives up its ended windows; if none has ended, the new session is
  // dropped without an error. The ended keys are gathered first because forgetLocked erases from
  // the map being walked.
  if (open.size() >= kMaxFollowed) {
    std::vector<std::string> ended;
    for (const auto& [k, end] : open) {
      if (end <= now) ended.push_back(k);
    }
    for (const std::string& k : ended) forgetLocked(k);
    if (open.size() >= kMaxFollowed) return;
  }
  deviceOf[session] = device;
  open[key] = now + followFor;
  covers[key] = sessionCover{};
  moveLocked();
}

// key must not refer to the key stored in open: the first erase would destroy it before the later
// lines read it. The session passes from hinted to gone, so dropGone names it. No wake is sent;
// RunCopies notices by comparing keys.
void Copies::forgetLocked(const std::string& key) {
  open.erase(key);
  at.erase(key);
  covers.erase(key);
  live.erase(key);
  const std::string session = sessionOf(key);
  deviceOf.erase(session);
  if (hinted) hinted->erase(session);
  if (!gone) gone.emplace();
  gone->insert(session);
}

Copies::Followed Copies::followed(base::Instant now) {
  std::lock_guard lock(mu);
  initLocked();
  Followed out;
  std::vector<std::string> ended;
  // open is ordered, so the keys come out ascending, as the binary_search in RunCopies needs. A
  // window that ends exactly at now counts as ended.
  for (const auto& [key, end] : open) {
    if (end > now) {
      out.keys.push_back(key);
      if (!out.earliest || end < *out.earliest) out.earliest = end;
    } else {
      ended.push_back(key);
    }
  }
  for (const std::string& key : ended) forgetLocked(key);
  out.moved = moved;
  return out;
}

std::vector<std::string> Copies::opens(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto it = at.find(key);
    out.push_back(it != at.end() && !it->second.empty() ? key + "@" + it->second : key);
  }
  return out;
}

void Copies::reached(const std::string& key, std::string_view body) {
  reachedAt r;
  try {
    r = base::record_json::Decode<reachedAt>(body, {.skip_unknown = true});
  } catch (...) {
    return;
  }
  // All zeros without a reset leave the stored position as it is; with a reset, "0.0.0" replaces
  // it.
  if (r.messages_to + r.turns_to + r.requests_to == 0 && !r.reset) return;
  // The longest result fits: three numbers of up to 20 characters, two dots and the ending null
  // make 63 bytes.
  char pos[64];
  std::snprintf(pos, sizeof pos, "%lld.%lld.%lld", static_cast<long long>(r.messages_to),
                static_cast<long long>(r.turns_to), static_cast<long long>(r.requests_to));
  std::lock_guard lock(mu);
  // The window may have been forgotten while the stream still delivers, and storing then would
  // leave a position that no followed key owns.
  if (!open.contains(key)) return;
  auto cover = covers.find(key);
  if (cover != covers.end() && cover->second.fresh) return;
  at[key] = pos;
}

void Copies::held(const std::string& key) {
  std::lock_guard lock(mu);
  if (open.contains(key)) live.insert(key);
}

void Copies::unheld() {
  std::lock_guard lock(mu);
  live.clear();
}

base::Duration Copies::reopenEvery() {
  std::lock_guard lock(mu);
  initLocked();
  return every;
}

void Copies::hint(const std::string& key) {
  std::lock_guard lock(mu);
  if (!hinted) hinted.emplace();
  hinted->insert(sessionOf(key));
}

void Copies::hintAll(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) hint(key);
}

std::set<std::string> Copies::taken() {
  std::lock_guard lock(mu);
  std::set<std::string> out;
  // The swap leaves an empty set behind, so a hint that arrives while the mark moves is kept for
  // the next move.
  if (hinted) out.swap(*hinted);
  return out;
}

void Copies::bumpCopies() {
  const std::set<std::string> sessions = taken();
  marks_.move(Keyed("copies", std::vector<std::string>(sessions.begin(), sessions.end())));
}

void Copies::dropGone() {
  std::set<std::string> sessions;
  {
    std::lock_guard lock(mu);
    if (gone) sessions.swap(*gone);
  }
  if (sessions.empty()) return;
  marks_.move(Keyed("copies", std::vector<std::string>(sessions.begin(), sessions.end())));
}

// The stream's NOT_FOUND does not tell which session is lost, so the copy of each key is asked for
// in turn. Another failure keeps the key. mu is taken after the answer, for the erase alone.
void Copies::dropLost(const std::vector<std::string>& keys, const port::Login& login) {
  for (const std::string& key : keys) {
    api::GetSessionCopyRequest req;
    req.Session = sessionOf(key);
    try {
      server_->GetSessionCopy(base::Context().WithTimeout(timeout_), login.Server, login.Token,
                              req);
    } catch (...) {
      const auto* refused = base::As<port::ServerError>(std::current_exception());
      if (refused != nullptr && refused->Code() == "NOT_FOUND") {
        std::lock_guard lock(mu);
        forgetLocked(key);
      }
    }
  }
}

void Copies::onFrame(Stream& s, const api::FeedFrame& frame) {
  bool moved_copy = false;
  for (const std::shared_ptr<api::FeedHint>& h : frame.GetHints()) {
    if (h == nullptr) continue;
    const std::string& kind = h->Kind;
    const std::string& key = h->Key;
    // This stands before the check of s.keys because a session that is watched but not followed is
    // not in that set. One that is both is told here and kept below.
    if (kind == "status" && watched_.isWatched(key)) {
      if (auto status = decoded<api::SessionStatusFrame>(h->Body))
        watched_.tellWatched(key, *status);
    }
    if (!s.keys.contains(key)) continue;
    if (kind == "gone") {
      keeper_.uncover(sessionOf(key));
    } else if (kind == "status") {
      if (auto status = decoded<api::SessionStatusFrame>(h->Body)) {
        keeper_.keepStatus(s.server, key, *status);
      }
    } else if (kind == "messages") {
      // The keeper gets the frame before reached looks at the cover, so a fresh flag cleared in
      // keepFrame lets this same hint record its position.
      if (auto got = decoded<api::SessionMessagesFrame>(h->Body))
        keeper_.keepFrame(s.server, key, *got);
      reached(key, h->Body);
      held(key);
    } else {
      continue;
    }
    // A followed session's status hint gets here even if its body did not decode. Unknown kinds
    // and keys that are not followed leave the mark alone.
    hint(key);
    moved_copy = true;
  }
  if (!moved_copy) return;
  std::lock_guard lock(mu);
  s.pace = true;
  cv_.notify_all();
}

void Copies::paceCopies(const base::Context& ctx, Stream& s) {
  for (;;) {
    {
      std::unique_lock lock(mu);
      base::Wait(cv_, lock, ctx, [&] { return s.pace; });
      if (!s.pace) return;
      s.pace = false;
    }
    bumpCopies();
    // A sleep cut short means the stream is closing, so hints gathered since the last move are
    // named now, before the thread ends.
    if (!clock_.SleepFor(ctx, kPace)) {
      bool pending = false;
      {
        std::lock_guard lock(mu);
        std::swap(pending, s.pace);
      }
      if (pending) bumpCopies();
      return;
    }
  }
}

void Copies::RunCopies(const base::Context& ctx) {
  const base::Context on = ctx.On(clock_);
  std::optional<base::Instant> opened_at;
  // Waits for a change the task waits for (a move, a change of the watched set, a stream's
  // report) after seen, until the deadline when one is given, or the end of ctx.
  auto waitWake = [&](uint64_t seen, std::optional<base::Instant> deadline) {
    std::unique_lock lock(mu);
    base::Wait(cv_, lock, deadline ? on.WithDeadline(*deadline) : on,
               [&] { return wakes_ != seen; });
  };
  while (!ctx.Cancelled()) {
    // Read before the followed and watched sets: a change made after those reads has then raised
    // wakes_ past seen, and waitWake returns at once instead of sleeping through it.
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu);
      seen = wakes_;
    }
    Followed f = followed(clock_.Steady());
    std::vector<std::string> watched = watched_.watchedKeys().first;
    // Comes before the empty check, because a session whose window was the last to end must still
    // be named though no stream opens.
    dropGone();
    if (f.keys.empty() && watched.empty()) {
      waitWake(seen, std::nullopt);
      continue;
    }
    port::Login login;
    try {
      login = signedIn_();
    } catch (...) {
      waitWake(seen, f.earliest);
      continue;
    }
    const base::Instant now = clock_.Steady();
    const base::Duration every_ = reopenEvery();
    // A new follow does not cut this sleep short, so the loop starts over after it and reads the
    // sets and the login again.
    if (opened_at && now - *opened_at < every_) {
      clock_.SleepFor(ctx, every_ - (now - *opened_at));
      continue;
    }
    opened_at = now;

    std::vector<std::string> entries = opens(f.keys);
    for (const std::string& key : watched) {
      if (!std::binary_search(f.keys.begin(), f.keys.end(), key))
        entries.push_back(key + "@status");
    }
    // s and child stand outside the block below, since its end joins two threads that use them
    // until then.
    Stream s;
    s.keys.insert(f.keys.begin(), f.keys.end());
    s.server = login.Server;
    base::CancelScope child(ctx);
    bool self_ended = false;
    {
      std::jthread pacer([&] { paceCopies(child.context(), s); });
      std::jthread streamer([&] {
        std::exception_ptr err;
        try {
          server_->FollowSessions(child.context(), login.Server, login.Token, entries,
                                  [&](const api::FeedFrame& frame) { onFrame(s, frame); });
        } catch (...) {
          err = std::current_exception();
        }
        std::lock_guard lock(mu);
        s.err = err;
        s.reported = true;
        ++wakes_;
        cv_.notify_all();
      });
      std::unique_lock lock(mu);
      uint64_t at_wake = wakes_;
      std::shared_ptr<const base::Signal> moved_now = moved;
      for (;;) {
        base::Wait(cv_, lock, f.earliest ? on.WithDeadline(*f.earliest) : on,
                   [&] { return wakes_ != at_wake; });
        at_wake = wakes_;
        if (s.reported) {
          self_ended = true;
          break;
        }
        // moved_now keeps the earlier signal alive, so a new one cannot share its address. mu is
        // let go next because followed locks it itself; the second comparison catches a move made
        // meanwhile.
        if (ctx.Cancelled() || moved != moved_now) break;
        lock.unlock();
        Followed again = followed(clock_.Steady());
        const std::vector<std::string> watched_again = watched_.watchedKeys().first;
        lock.lock();
        if (again.keys != f.keys || watched_again != watched || moved != moved_now) break;
        f.earliest = again.earliest;
      }
      lock.unlock();
      // Neither lambda takes its jthread's stop token, so the child context is what ends them. The
      // pacer needs it even when the stream ended by itself, or the join would not return.
      child.Cancel();
    }
    unheld();
    // A stream closed for a changed set goes back without a pause; one that ended by itself first
    // names its followed sessions as moved.
    if (!self_ended || ctx.Cancelled()) continue;
    hintAll(f.keys);
    bumpCopies();
    if (const auto* refused = base::As<port::ServerError>(s.err);
        refused != nullptr && refused->Code() == "NOT_FOUND") {
      dropLost(f.keys, login);
    }
    {
      // The streamer's report raised wakes_, so the old seen would end the pause at once.
      std::lock_guard lock(mu);
      seen = wakes_;
    }
    waitWake(seen, clock_.Steady() + kPause);
  }
}

}  // namespace quav::records::service
