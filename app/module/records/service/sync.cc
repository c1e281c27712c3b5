// The feed syncer: one worker a followed feed source for the current login, each streaming its
// source into the copy and telling whether the source is live.
#include <algorithm>
#include <exception>
#include <utility>

#include "app/internal/backoff/backoff.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "server/api/model/account.h"
#include "server/api/model/feed.h"

namespace quav::records::service {
namespace {

using store::Tx;

constexpr char kOff[] =
    "this host does not keep copies: only a resident host does, with records.sync on";
constexpr char kSignedOut[] = "signed out";
constexpr char kDevices[] = "devices";
constexpr char kVoice[] = "voice";

// The NUL between the parts keeps different triples apart: without it a server "ab" with token "c"
// would give the same key as "a" with "bc", and one login's first asking would be taken for
// another's.
std::string Key(std::string_view source, std::string_view server, std::string_view token) {
  std::string k(source);
  k += '\0';
  k += server;
  k += '\0';
  k += token;
  return k;
}

bool Serves(const auto& w, const port::Login& login) {
  return w.server == login.Server && w.token == login.Token;
}

}  // namespace

// The collaborators are held by reference, the options too, so they must outlive the syncer. why_
// is built from on_, which works because the class declares on_ first.
Syncer::Syncer(store::Store& st, const Options& opt, base::TimeSource& clock, Needs& needs,
               Copy& copy, Listings& listings, RecordCounts& counts, Marks& marks, OpsWake& ops)
    : st_(st),
      opt_(opt),
      clock_(clock),
      needs_(needs),
      copy_(copy),
      listings_(listings),
      counts_(counts),
      marks_(marks),
      ops_(ops),
      on_(opt.Sync),
      why_(on_ ? "" : kOff) {}

Syncer::~Syncer() = default;

// The sources followed now, in their order: voice only while a voice service said it pushes its
// settings (its worker runs only for that server's login).
std::vector<std::string> Syncer::sources() {
  std::vector<std::string> out;
  if (on_) {
    out = {"chat", "memory", "project", "flow"};
    if (needs_.voiceAt()) out.emplace_back(kVoice);
  }
  if (on_ || (opt_.Resident && opt_.Board && opt_.Board->Agents().Any)) {
    out.emplace_back("session");
  }
  return out;
}

// One pass runs in a fixed order: read the login, stop the workers that do not fit it, drop what
// the copy holds of other accounts, then start the workers that are missing. Stopping comes first
// so that a worker of the old login cannot write a frame into the copy after the drop.
void Syncer::reconcile(const base::Context& ctx) {
  std::optional<port::Login> login;
  try {
    login = needs_.signedIn();
  } catch (const std::exception&) {
  }
  if (!login) {
    stopWorkers(nullptr);
    if (copy_.copyHolds("")) {
      try {
        // The login is read again inside the transaction, since someone may have signed in after
        // the check above; their copy must not be dropped on the strength of an old answer.
        st_.Commit([&](Tx& tx) {
          try {
            opt_.Login->CurrentLogin();
            return;  // signed in meanwhile: the next pass hands the copy over
          } catch (const std::exception&) {
          }
          dal::DropCopy(tx, "", "");
        });
      } catch (const std::exception&) {
        // The copy is dropped at the next pass.
      }
      counts_.moved();
    }
    marks_.setLive(false);
    setWhy(kSignedOut);
    return;
  }
  setWhy("");
  const std::optional<std::string> voice = needs_.voiceAt();
  // This runs under mu_, so it looks at nothing but the worker and values read beforehand. A
  // worker under an old token goes even when the server is the same. The devices entry stays
  // whatever the login, as the link's reports alone replace or end it.
  stopWorkers([&](const std::string& source, const Worker& w) {
    if (source == kVoice && voice != login->Server) return false;
    return source == kDevices || (!login->CutOff && Serves(w, *login));
  });
  if (copy_.copyHolds(login->Server)) {
    try {
      st_.Commit([&](Tx& tx) {
        try {
          if (opt_.Login->CurrentLogin().Server != login->Server) return;
        } catch (const std::exception&) {
          return;
        }
        dal::DropOtherServers(tx, login->Server);
      });
    } catch (const std::exception&) {
      // Dropped at the next pass.
    }
    counts_.moved();
  }
  // A cut-off login has had its feed workers stopped above and gets no new ones until the cut-off
  // ends.
  if (login->CutOff) return;
  const std::vector<std::string> followed = sources();
  const base::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  for (const std::string& source : followed) {
    if (workers_.count(source) != 0) continue;
    if (source == kVoice && voice != login->Server) continue;
    auto w = std::make_shared<Worker>();
    w->server = login->Server;
    w->token = login->Token;
    const std::string key = Key(source, login->Server, login->Token);
    // The worker takes over the time of the first asking, so its start does not lengthen a
    // reader's wait. With a FeedWait of 5 s, a source asked for at 0 s whose worker starts at 3 s
    // is waited for until 5 s, not 8 s.
    if (auto it = not_up_.find(key); it != not_up_.end()) {
      w->since = it->second;
      not_up_.erase(it);
    } else {
      w->since = now;
    }
    w->cancel = std::make_unique<base::CancelScope>(ctx);
    workers_.emplace(source, w);
    // The task holds a reference to the Worker that owns its thread. stopWorkers therefore keeps a
    // reference of its own until it has joined; were the task's the last one, the thread would
    // have to join itself.
    w->task = std::jthread([this, w, source] {
      work(w->cancel->context(), w, source);
      w->done->Notify();
    });
  }
}

void Syncer::stopWorkers(const Keep& keep) {
  std::vector<std::shared_ptr<Worker>> stopped;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (keep && keep(it->first, *it->second)) {
        ++it;
        continue;
      }
      stopped.push_back(it->second);
      it = workers_.erase(it);
    }
  }
  // All are cancelled before the first is waited for, so they wind down together. mu_ must be free
  // by now: an ending task takes it in stopLive, and holding it here would deadlock.
  for (const auto& w : stopped) {
    if (w->cancel) w->cancel->Cancel();
  }
  for (const auto& w : stopped) {
    w->done->Wait();
    if (w->task.joinable()) w->task.join();
  }
}

void Syncer::work(const base::Context& ctx, const std::shared_ptr<Worker>& w,
                  const std::string& source) {
  backoff::Backoff backoff(base::kSecond, 30 * base::kSecond);
  // Shared with the stream's delivering task.
  std::atomic<bool> reread{false};
  std::atomic<bool> resetting{false};
  std::atomic<bool> progressed{false};
  std::atomic<int64_t> writes_at{0};

  // Runs for each frame of the stream. A frame with hints but no records just moves the agents
  // mark: it is not applied, so its upto does not advance the cursor. Any other frame is applied
  // before the source is called live, so a reader who sees it live finds the records.
  const port::FrameFn on_frame = [&](const api::FeedFrame& frame) {
    progressed.store(true);
    const bool records = frame.Records && !frame.Records->empty();
    if (frame.Hints && !frame.Hints->empty() && !records) {
      marks_.move(Whole("agents"));
      return;
    }
    copy_.applyFrame(w->server, w->token, source, frame);
    if (frame.GetReset()) {
      resetting.store(true);
      setLive(*w, source, false, "");
    }
    // From a reset on, frames are applied but the source stays not live until one carries upto; a
    // single frame may carry both. If writes_at was 4 and the count is now 5, a write passed
    // meanwhile and the throw ends the stream. During the second read reread is set, so further
    // writes are accepted and a busy host does not read forever.
    if (resetting.load()) {
      if (!frame.Upto) return;
      resetting.store(false);
      if (!reread.load() && writes() != writes_at.load()) throw base::Error(ErrReadAgain);
    }
    reread.store(false);
    // A frame without upto cannot make a source live; it merely leaves a live one live.
    if (frame.Upto || workerLive(*w)) setLive(*w, source, true, "");
  };

  while (!ctx.Cancelled()) {
    std::exception_ptr err;
    bool opened = false;
    int64_t after = 0;
    std::string resume;
    try {
      after = copy_.cursor(w->server, source);
      if (after == 0) resume = copy_.resumeOf(w->server, source);
      opened = true;
    } catch (...) {
      err = std::current_exception();
    }
    if (opened) {
      // Counted before the stream opens, so that a write passing during the opening is noticed
      // too.
      writes_at.store(writes());
      resetting.store(false);
      progressed.store(false);
      try {
        opt_.Server->StreamFeed(ctx, w->server, w->token, source, after, resume, st_.DeviceID(),
                                on_frame);
      } catch (...) {
        err = std::current_exception();
      }
      if (progressed.load()) backoff.Reset();
      // The second read starts at once: no back-off, no error shown and no line logged.
      if (err && base::Is(err, ErrReadAgain) && !ctx.Cancelled()) {
        reread.store(true);
        continue;
      }
      reread.store(false);
    }
    if (ctx.Cancelled()) break;
    setLive(*w, source, false, err ? base::TextOf(err) : std::string("the stream ended"));
    // The server does not know the token, so the syncer is woken to look at the login again, and
    // the ops with it.
    if (const auto* refused = base::As<port::ServerError>(err);
        refused && refused->Code() == "UNAUTHENTICATED") {
      nudgeSync();
      ops_.moved();
    }
    base::Duration hint{};
    if (const auto* again = base::As<port::ReconnectAfter>(err);
        again && again->After() > base::Duration::zero()) {
      hint = again->After();
    }
    // A time named by the server is kept even beyond the back-off's own ceiling: 90 s is waited in
    // full although the ceiling is 30 s.
    const base::Duration pause = backoff.Next(hint);
    // The signal has fired already if a retry was sent before this point, so the wait then ends at
    // once. Taking it afterwards arms the next one, and the back-off starts over.
    const std::shared_ptr<const base::Signal> retry = w->retry.signal();
    retry->Wait(ctx.On(clock_).WithTimeout(pause));
    if (w->retry.take()) backoff.Reset();
  }
  stopLive(*w, source);
}

void Syncer::setWhy(std::string_view why) {
  std::lock_guard lock(mu_);
  if (why_ == why) return;
  why_ = why;
  liveMovedLocked();
}

// Since the signal is replaced at each change, a waiter must fetch it before reading the state;
// fetched afterwards, it would miss a change made in between.
void Syncer::liveMovedLocked() {
  live_moved_->Notify();
  live_moved_ = std::make_shared<base::Signal>();
}

void Syncer::setLive(Worker& w, std::string_view source, bool live, std::string_view text) {
  {
    // Logged in the same locked step as the signal fires, so that one who sees the change sees
    // its line too. A new error fires the signal as well: the status shows it.
    std::lock_guard lock(mu_);
    bool moved = w.live != live;
    if (moved && live) {
      opt_.Log.Info("copy live", {{"source", source}});
    } else if (moved) {
      opt_.Log.Warn("copy not live", {{"source", source}, {"error", text}});
    }
    w.live = live;
    if (live) {
      moved = moved || !w.lastErr.empty();
      w.lastErr.clear();
    } else if (!text.empty()) {
      // The same error repeated at each retry fires nothing; a different text does.
      moved = moved || w.lastErr != text;
      w.lastErr = text;
    }
    if (moved) liveMovedLocked();
  }
  if (source == "chat") marks_.setLive(live);
}

// Unlike setLive, this logs nothing and leaves lastErr alone: the worker was stopped, its source
// did not fail.
void Syncer::stopLive(Worker& w, std::string_view source) {
  {
    std::lock_guard lock(mu_);
    if (w.live) liveMovedLocked();
    w.live = false;
  }
  if (source == "chat") marks_.setLive(false);
}

bool Syncer::workerLive(Worker& w) {
  std::lock_guard lock(mu_);
  return w.live;
}

// An end is heeded only when the entry has the same server and token, so a late end from an old
// link cannot remove the entry of a newer login. Any other report under a new login replaces the
// entry.
void Syncer::linkLive(std::string_view server, std::string_view token, bool live, bool ended,
                      std::string_view text) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(kDevices);
    const bool serves =
        it != workers_.end() && it->second->server == server && it->second->token == token;
    if (ended) {
      if (serves) workers_.erase(it);
      return;
    }
    if (!serves) {
      w = std::make_shared<Worker>();
      w->server = server;
      w->token = token;
      w->since = clock_.Steady();
      // No task will ever fire this, and stopWorkers waits on it, so it is fired from the start.
      w->done->Notify();
      workers_[kDevices] = w;
    } else {
      w = it->second;
    }
  }
  setLive(*w, kDevices, live, text);
}

void Syncer::RunSync(const base::Context& ctx) {
  if (!opt_.Sync && !opt_.Resident) return;
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  const base::Context timed = ctx.On(clock_);
  while (!ctx.Cancelled()) {
    // Taken before the pass, so agents published while it runs end the wait below at once. The
    // nudge is taken after the wait and before the next pass, which then sees whatever prompted
    // it.
    const std::shared_ptr<const base::Signal> agents = AgentsChanged();
    reconcile(ctx);
    base::AwaitFirst(timed.WithTimeout(opt_.SyncRefresh), {wake_.signal(), agents});
    wake_.take();
  }
  stopWorkers(nullptr);
}

bool Syncer::sourceLive(std::string_view server, std::string_view token, std::string_view source) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(source);
  return it != workers_.end() && it->second->live && it->second->server == server &&
         it->second->token == token;
}

// Loops until the source is live, waiting is pointless, or the deadline is reached. Waiting is
// pointless once the worker has an error or serves another login, or when there is no worker and
// none is to be expected. The deadline is fixed in the first round, so later changes do not push
// it back.
bool Syncer::readLive(std::string_view source, const port::Login& login) {
  std::vector<std::string> followed_now = sources();
  const bool followed =
      std::find(followed_now.begin(), followed_now.end(), source) != followed_now.end() &&
      (!login.CutOff || source == kDevices);
  std::optional<base::Instant> deadline;
  for (;;) {
    std::shared_ptr<const base::Signal> moved;
    bool can_wait = false;
    {
      std::lock_guard lock(mu_);
      auto it = workers_.find(source);
      const base::Instant now = clock_.Steady();
      base::Instant since{};
      if (it != workers_.end()) {
        const Worker& w = *it->second;
        if (w.live && Serves(w, login)) return true;
        can_wait = Serves(w, login) && w.lastErr.empty();
        since = w.since;
      } else {
        can_wait = followed && running_;
        // The first asking is noted even if this reader cannot wait; later readers find that time
        // and do not start a new one.
        since = not_up_.try_emplace(Key(source, login.Server, login.Token), now).first->second;
      }
      if (!deadline) deadline = base::Later(since, opt_.FeedWait);
      // Taken under the same lock as the state just read, so no change can slip by before the
      // wait.
      moved = live_moved_;
      if (!can_wait) return false;
      if (now >= *deadline) break;
    }
    if (!moved->WaitUntil(base::Context().On(clock_), *deadline)) break;
  }
  return sourceLive(login.Server, login.Token, source);
}

void Syncer::nudgeSync() { wake_.send(); }

std::shared_ptr<const base::Signal> Syncer::SyncChanged() {
  std::lock_guard lock(mu_);
  return live_moved_;
}

std::shared_ptr<const base::Signal> Syncer::AgentsChanged() {
  return opt_.Board ? opt_.Board->AgentsMoved() : nullptr;
}

}  // namespace quav::records::service
