#include "app/caller/server/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/caller/server/internal.h"
#include "app/caller/server/link_events.h"
#include "app/caller/server/useragent.h"
#include "app/internal/httpclient/url.h"
#include "app/port/errors.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/routes/routes.h"

namespace quav::server {
namespace {

constexpr base::Duration kOpeningPause = 20 * base::kMillisecond;
constexpr base::Duration kStartWithin = 10 * base::kSecond;
constexpr size_t kQueueFrames = 64;
// Half a queue: the most the reading task gathers for a channel before it hands them over.
constexpr size_t kQueueHalf = kQueueFrames / 2;
constexpr std::string_view kViewer = "viewer";

// One entry of a channel's queue: a frame to deliver, or the failure that ends the channel.
struct Queued {
  std::shared_ptr<api::FeedFrame> frame;
  std::exception_ptr err;
};

// A channel's entries on their way from the link's reading task (the one pusher) to the
// channel's delivering task (the one popper), at most kQueueFrames of them at once, counting
// those the delivering task has taken and not delivered yet. The reading task gathers its
// entries in a batch of its own and hands the batch over once it has handed on all it has read
// or once it holds half a queue; the delivering task takes every entry handed over at once, and
// gives them back once delivered. So frames that come together cost one lock and one wake-up on
// each side rather than one each. A full queue lets the reading task go on once its batch fits.
// A delivering task out of entries sleeps at once: looking for more a while before, on the
// processor, took more of a busy machine from the reading task than the wake-ups it saved.
//
// The entries delivered come back to the reading task at its next hand-over, so that their
// frames are read into again or freed where they were made (LinkEventReader::Spare); the
// vectors that carry the entries change hands and keep their room.
//
// The two tasks wait on plain condition variables over the queue's own lock, which a wake-up
// hands over once: condition_variable_any wakes while it holds a lock of its own, which the
// woken task must then wait for, so that each wake-up cost two or more switches of tasks. The
// waits end on a stop request: the tasks' contexts carry no deadline.
class FrameQueue {
 public:
  // The reading task's: adds an entry to its batch.
  void Add(Queued item) { batch_.push_back(std::move(item)); }
  size_t Batched() const { return batch_.size(); }
  // Whether the batch fits in the queue as it was last seen; it may have more room by now.
  bool Fits() const {
    return held_seen_.load(std::memory_order_relaxed) + batch_.size() <= kQueueFrames;
  }
  // Hands the batch over when there is room for it now, waking the delivering task, and gives
  // the entries delivered since in `back`; false, the batch kept, when there is no room. On a
  // closed queue the batch is dropped.
  bool TryHand(std::vector<Queued>& back) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      batch_.clear();
      return true;
    }
    if (held_ + batch_.size() > kQueueFrames) return false;
    HandLocked(lock, back);
    return true;
  }
  // The same, waiting for room; false (the batch dropped) when the queue is closed or a stop is
  // requested first.
  bool Hand(const std::stop_token& stop, std::vector<Queued>& back) {
    std::unique_lock lock(mu_);
    if (!closed_ && held_ + batch_.size() > kQueueFrames) {
      // Room comes only from the delivering task.
      if (popper_waits_ && !items_.empty()) {
        popper_waits_ = false;
        not_empty_.notify_one();
      }
      want_ = batch_.size();
      pusher_waits_ = true;
      const bool room = Await(not_full_, lock, stop, [&] { return closed_ || !pusher_waits_; });
      pusher_waits_ = false;
      if (!room || closed_) {
        lock.unlock();
        batch_.clear();
        return false;
      }
    }
    if (closed_) {
      lock.unlock();
      batch_.clear();
      return false;
    }
    HandLocked(lock, back);
    return true;
  }
  // The delivering task's: gives back the entries of `batch`, delivered, and takes into it every
  // entry handed over, waiting until the reading task hands some; false when the queue is closed
  // and empty, or a stop is requested first. Entries handed over before the close are still
  // taken.
  bool Take(const std::stop_token& stop, std::vector<Queued>& batch) {
    std::unique_lock lock(mu_);
    held_ -= batch.size();
    held_seen_.store(held_, std::memory_order_relaxed);
    if (spent_.empty()) {
      spent_.swap(batch);
    } else {
      for (Queued& q : batch) spent_.push_back(std::move(q));
      batch.clear();
    }
    if (items_.empty() && !closed_) WakePusher(lock);
    if (items_.empty() && !closed_) {
      popper_waits_ = true;
      Await(not_empty_, lock, stop, [&] { return closed_ || !popper_waits_; });
      popper_waits_ = false;
    }
    if (items_.empty()) return false;
    batch.swap(items_);
    WakePusher(lock);
    return true;
  }
  // Refuses further entries and wakes both tasks.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  struct Notify {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const {
      std::lock_guard guard(*mu);
      cv->notify_all();
    }
  };
  // Waits on cv, lock holding mu_, until ready() holds or a stop is requested; answers ready().
  template <class Pred>
  bool Await(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             const std::stop_token& stop, Pred ready) {
    if (ready()) return true;
    if (!stop.stop_possible()) {
      cv.wait(lock, ready);
      return true;
    }
    // The stop wakes the wait under mu_, so that it cannot fall between a check and the wait.
    // Its callback is made and ended with mu_ free: it runs at once when the stop came before,
    // and ending it waits for a run of it under way.
    std::optional<std::stop_callback<Notify>> wake;
    lock.unlock();
    wake.emplace(stop, Notify{&mu_, &cv});
    lock.lock();
    cv.wait(lock, [&] { return ready() || stop.stop_requested(); });
    lock.unlock();
    wake.reset();
    lock.lock();
    return ready();
  }
  // REQUIRES: lock holds mu_, room for the batch; releases it.
  void HandLocked(std::unique_lock<std::mutex>& lock, std::vector<Queued>& back) {
    held_ += batch_.size();
    held_seen_.store(held_, std::memory_order_relaxed);
    if (items_.empty()) {
      items_.swap(batch_);
    } else {
      for (Queued& q : batch_) items_.push_back(std::move(q));
      batch_.clear();
    }
    if (back.empty()) {
      back.swap(spent_);
    } else {
      for (Queued& q : spent_) back.push_back(std::move(q));
      spent_.clear();
    }
    const bool wake = popper_waits_ && !items_.empty();
    if (wake) popper_waits_ = false;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }
  // Wakes the reading task when its batch fits now. REQUIRES: lock holds mu_; it is released
  // while the task is woken, and taken again.
  void WakePusher(std::unique_lock<std::mutex>& lock) {
    if (!pusher_waits_ || held_ + want_ > kQueueFrames) return;
    pusher_waits_ = false;
    lock.unlock();
    not_full_.notify_one();
    lock.lock();
  }

  std::vector<Queued> batch_;  // the reading task's own, not handed over yet
  std::mutex mu_;              // guards everything below
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<Queued> items_;         // handed over, not taken yet
  size_t held_ = 0;                   // handed over and not given back
  std::atomic<size_t> held_seen_{0};  // held_, to be read without the lock
  bool closed_ = false;
  bool popper_waits_ = false;  // the delivering task waits to be woken
  bool pusher_waits_ = false;  // the reading task waits for room for want_ entries
  size_t want_ = 0;
  std::vector<Queued> spent_;  // delivered, for the reading task to take back
};

// One channel of a link. Its flags carried and started are the link's to guard; the end is its
// own.
struct Channel {
  Channel(std::string n, int64_t a, std::string r, std::string o, port::FrameFn f)
      : name(std::move(n)), after(a), resume(std::move(r)), open(std::move(o)), on(std::move(f)) {}

  const std::string name;
  const int64_t after;
  const std::string resume;
  const std::string open;  // the viewer's sessions, joined with ","
  const port::FrameFn on;
  bool carried = false;  // REQUIRES: the link's mu
  bool started = false;  // REQUIRES: the link's mu
  FrameQueue queue;

  // The channel's "started" event came.
  void Begin() {
    std::lock_guard lock(mu);
    begun = true;
    cv.notify_all();
  }
  // Ends the channel with err, the first time only; never waits.
  void Finish(std::exception_ptr err) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      ended_seen.store(true, std::memory_order_release);
      result = std::move(err);
      cv.notify_all();
    }
    queue.Close();
  }
  // Without the lock: the delivering task looks before each frame.
  bool Ended() const { return ended_seen.load(std::memory_order_acquire); }
  // True once the channel ended; false when ctx ends first.
  bool AwaitEnd(const base::Context& ctx) {
    std::unique_lock lock(mu);
    return base::Wait(cv, lock, ctx, [&] { return ended; });
  }
  // True once the channel began or ended; false when ctx ends first.
  bool AwaitStartOrEnd(const base::Context& ctx) {
    std::unique_lock lock(mu);
    return base::Wait(cv, lock, ctx, [&] { return begun || ended; });
  }
  std::exception_ptr Result() {
    std::lock_guard lock(mu);
    return result;
  }
  // The delivering task calls the callback no more.
  void Delivered() {
    std::lock_guard lock(mu);
    delivered = true;
    cv.notify_all();
  }
  // Waits for that, so that the caller's callback is never called once its call returned.
  void AwaitDelivered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return delivered; });
  }

  std::mutex mu;  // guards begun, ended, result and delivered
  std::condition_variable_any cv;
  bool begun = false;
  bool ended = false;
  std::atomic<bool> ended_seen{false};  // ended, to be read without the lock
  std::exception_ptr result;
  bool delivered = false;
};

// Whether the event's name is `word`.
bool Is(std::string_view name, std::string_view word) {
  return name.size() == word.size() && std::memcmp(name.data(), word.data(), word.size()) == 0;
}

std::exception_ptr Failure(std::string text) {
  return std::make_exception_ptr(base::Error(std::move(text)));
}

}  // namespace

class Client::Links::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Client& client, Key key) : client_(client), key_(std::move(key)) {}

  // Opens the channel on this link and waits for its end or the caller's.
  [[noreturn]] void Open(const base::Context& ctx, const std::shared_ptr<Channel>& ch);
  // Whether the holding task runs and a channel is held.
  bool Busy() {
    std::lock_guard lock(mu_);
    return running_ && !chans_.empty();
  }

 private:
  struct Post {
    std::shared_ptr<Channel> ch;
    bool remove = false;
  };

  void Hold(const std::stop_token& stop);
  // The opening query of every channel held, marking each carried. REQUIRES: mu_.
  std::string OpeningQuery();
  void Event(std::string_view name, std::string_view data, const base::Context& stream);
  // Queues the entry on the channel, handing its batch over once it holds half a queue and
  // waiting for room then; false when the channel ended or the stream first. The reading task's
  // own.
  bool Queue(const std::shared_ptr<Channel>& ch, Queued item, const base::Context& stream);
  // Hands over the batches of the channels queued on since the last time, waiting for room.
  void WakeQueued(const base::Context& stream);
  // Takes back the frames the delivering tasks gave back, to be read into again.
  void Respare();
  std::exception_ptr ChannelEnded(const api::LinkEvent& e);
  void End(const std::shared_ptr<Channel>& ch, std::exception_ptr err);
  void Drop(const std::shared_ptr<Channel>& ch);
  // REQUIRES: mu_.
  void QueuePost(Post post);
  void SendPosts(const std::stop_token& stop);
  void SendPost(const std::stop_token& stop, const Post& post);
  void AwaitStart(const std::stop_token& stop, const std::shared_ptr<Channel>& ch);
  void Deliver(const std::stop_token& stop, const std::shared_ptr<Channel>& ch);
  bool Start(std::function<void(std::stop_token)> fn) {
    return client_.tasks_->Start(std::move(fn));
  }

  Client& client_;
  const Key key_;
  // Guards chans_, id_, stream_, running_, posts_, posting_ and the channels' carried and
  // started flags.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> chans_;
  uint64_t chans_moved_ = 0;             // counts the changes of chans_
  std::string id_;                       // the server's id of the open stream; empty for none
  base::CancelScope* stream_ = nullptr;  // ends the open stream; null while none is open
  bool running_ = false;                 // a holding task runs
  std::deque<Post> posts_;
  bool posting_ = false;  // a posting task runs
  // The holding task's own, unguarded: the channels queued on and not handed over since, the
  // event read last, the reader of the events, the channel of the event read last (as chans_
  // held it after current_moved_ changes), the entries given back at the last hand-over, and
  // whether the event's handling waited (Events reads the clock again then).
  std::vector<std::shared_ptr<Channel>> queued_;
  api::LinkEvent event_;
  LinkEventReader reader_;
  std::shared_ptr<Channel> current_;
  uint64_t current_moved_ = 0;
  std::vector<Queued> back_;
  bool waited_ = false;
};

void Client::Links::Link::Open(const base::Context& ctx, const std::shared_ptr<Channel>& ch) {
  auto self = shared_from_this();
  if (!Start([self, ch](std::stop_token stop) { self->Deliver(stop, ch); })) {
    ch->Delivered();
    std::rethrow_exception(internal::NoAnswer("the link closed"));
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = chans_.find(ch->name); it != chans_.end()) {
      it->second->Finish(
          Failure(fmt::format("server: the link's {} channel was asked again", ch->name)));
      chans_.erase(it);
    }
    chans_.emplace(ch->name, ch);
    ++chans_moved_;
    if (!id_.empty()) {
      ch->carried = true;
      QueuePost({ch, false});
    } else if (!running_) {
      running_ = Start([self](std::stop_token stop) { self->Hold(stop); });
      if (!running_) {
        chans_.erase(ch->name);
        ++chans_moved_;
        ch->Finish(internal::NoAnswer("the link closed"));
      }
    }
  }
  if (!ch->AwaitEnd(ctx)) {
    Drop(ch);
    ch->Finish(std::make_exception_ptr(base::ContextError(ctx)));
    ch->AwaitDelivered();
    throw base::ContextError(ctx);
  }
  ch->AwaitDelivered();
  std::rethrow_exception(ch->Result());
}

std::string Client::Links::Link::OpeningQuery() {
  std::vector<std::string> after, resume;
  std::string open;
  bool viewer = false;
  for (auto& [name, ch] : chans_) {
    ch->carried = true;
    if (name == kViewer) {
      viewer = true;
      open = ch->open;
      continue;
    }
    after.push_back(fmt::format("{}:{}", name, ch->after));
    if (!ch->resume.empty()) resume.push_back(fmt::format("{}:{}", name, ch->resume));
  }
  std::sort(after.begin(), after.end());
  std::sort(resume.begin(), resume.end());
  httpclient::Query q;
  if (!after.empty()) q.emplace_back("after", fmt::format("{}", fmt::join(after, ",")));
  q.emplace_back("device", key_.device);
  if (viewer) q.emplace_back("open", open);
  if (!resume.empty()) q.emplace_back("resume", fmt::format("{}", fmt::join(resume, ",")));
  q.emplace_back("version", Version());
  return httpclient::EncodeQuery(q);
}

void Client::Links::Link::Hold(const std::stop_token& stop) {
  const base::Context task(stop);
  const std::string path(internal::Ops().Link->Path);
  while (true) {
    const bool paused = client_.clock().SleepFor(task, kOpeningPause);
    base::CancelScope scope(task);
    std::string query;
    {
      std::lock_guard lock(mu_);
      if (chans_.empty() || !paused) {
        running_ = false;
        for (auto& [name, ch] : chans_) ch->Finish(internal::NoAnswer("the link closed"));
        chans_.clear();
        ++chans_moved_;
        return;
      }
      query = OpeningQuery();
      stream_ = &scope;
    }
    std::exception_ptr failure;
    try {
      client_.Events(
          scope.context(), key_.base, path + "?" + query, key_.token, "link",
          [&](std::string_view name, std::string_view data) { Event(name, data, scope.context()); },
          [&] { WakeQueued(scope.context()); }, &waited_);
    } catch (...) {
      failure = std::current_exception();
    }
    // What was not handed over is of channels that end with the stream.
    queued_.clear();
    current_.reset();
    scope.Cancel();
    // The stream's end ends the channels it carried. One asked for after the stream was given
    // up was never carried by it: it waits for the next opening rather than failing with it.
    std::vector<std::shared_ptr<Channel>> ended;
    {
      std::lock_guard lock(mu_);
      id_.clear();
      stream_ = nullptr;
      for (auto it = chans_.begin(); it != chans_.end();) {
        if (it->second->carried) {
          ended.push_back(it->second);
          it = chans_.erase(it);
          ++chans_moved_;
        } else {
          ++it;
        }
      }
    }
    if (!failure || base::Is(failure, base::ErrCanceled)) {
      failure = internal::NoAnswer("the link closed");
    }
    for (auto& ch : ended) ch->Finish(failure);
  }
}

void Client::Links::Link::Event(std::string_view name, std::string_view data,
                                const base::Context& stream) {
  const bool frame = Is(name, "frame");
  if (!frame && name == "link") {
    api::LinkEvent e;
    try {
      e = api::FromJSON<api::LinkEvent>(data);
    } catch (const std::exception&) {
      e.Link.reset();
    }
    if (e.GetLink().empty()) throw base::Error("server: the link's opening is unreadable");
    std::lock_guard lock(mu_);
    id_ = e.GetLink();
    for (auto& [n, ch] : chans_) {
      if (ch->carried) continue;
      ch->carried = true;
      QueuePost({ch, false});
    }
    return;
  }
  const bool started = !frame && name == "started";
  if (!frame && !started && name != "ended") return;
  api::LinkEvent& e = event_;
  try {
    reader_.Read(data, e);
  } catch (const std::exception& x) {
    throw base::Error(fmt::format("server: a link event it sent is unreadable: {}", x.what()),
                      std::current_exception());
  }
  {
    std::lock_guard lock(mu_);
    // Most events are of the channel of the one before.
    if (!current_ || current_moved_ != chans_moved_ || current_->name != e.GetChannel()) {
      auto it = chans_.find(e.GetChannel());
      if (it == chans_.end()) return;
      current_ = it->second;
      current_moved_ = chans_moved_;
    }
    Channel& ch = *current_;
    if (started) {
      if (!ch.started) {
        ch.started = true;
        ch.Begin();
      }
      return;
    }
    // Before its start a channel takes nothing.
    if (!ch.started) return;
  }
  if (frame) {
    // Waits while the queue is full, holding the whole link; gives up when the channel ends.
    if (e.Frame) Queue(current_, Queued{std::move(e.Frame), nullptr}, stream);
    return;
  }
  Queue(current_, Queued{nullptr, ChannelEnded(e)}, stream);
}

bool Client::Links::Link::Queue(const std::shared_ptr<Channel>& ch, Queued item,
                                const base::Context& stream) {
  FrameQueue& q = ch->queue;
  if (q.Batched() == 0 && std::find(queued_.begin(), queued_.end(), ch) == queued_.end()) {
    queued_.push_back(ch);
  }
  q.Add(std::move(item));
  // A batch that would not fit is handed over at once, waiting for room: a full queue holds the
  // reading of the whole link from the frame that does not fit on.
  if (q.Batched() < kQueueHalf && q.Fits()) return true;
  bool handed = q.TryHand(back_);
  if (!handed) {
    // What the other channels were given must not wait while this one holds the link.
    for (auto& other : queued_) {
      if (other != ch && other->queue.Batched() > 0) other->queue.TryHand(back_);
    }
    handed = q.Hand(stream.stop(), back_);
    waited_ = true;
  }
  Respare();
  return handed;
}

void Client::Links::Link::WakeQueued(const base::Context& stream) {
  for (auto& ch : queued_) {
    if (ch->queue.Batched() > 0) ch->queue.TryHand(back_);
  }
  for (auto& ch : queued_) {
    if (ch->queue.Batched() > 0) ch->queue.Hand(stream.stop(), back_);
  }
  queued_.clear();
  Respare();
}

void Client::Links::Link::Respare() {
  for (Queued& q : back_) reader_.Spare(std::move(q.frame));
  back_.clear();
}

std::exception_ptr Client::Links::Link::ChannelEnded(const api::LinkEvent& e) {
  std::exception_ptr err;
  if (!e.GetCode().empty()) {
    if (e.GetCode() == "UNAVAILABLE" && e.GetField() == "channel") {
      // The server cannot carry the channel now: that is the server not answering.
      err = internal::NoAnswer(e.GetMessage());
    } else {
      err = std::make_exception_ptr(port::ServerError(e.GetCode(), e.GetField(), e.GetMessage()));
    }
  } else {
    err = internal::NoAnswer(fmt::format("the server ended the link's {} channel", e.GetChannel()));
  }
  client_.Checked(key_.token, err);
  return err;
}

void Client::Links::Link::End(const std::shared_ptr<Channel>& ch, std::exception_ptr err) {
  {
    std::lock_guard lock(mu_);
    if (auto it = chans_.find(ch->name); it != chans_.end() && it->second == ch) {
      chans_.erase(it);
      ++chans_moved_;
    }
  }
  ch->Finish(std::move(err));
}

void Client::Links::Link::Drop(const std::shared_ptr<Channel>& ch) {
  std::lock_guard lock(mu_);
  auto it = chans_.find(ch->name);
  if (it == chans_.end() || it->second != ch) return;
  chans_.erase(it);
  ++chans_moved_;
  if (!chans_.empty()) {
    if (!id_.empty()) QueuePost({ch, true});
  } else if (stream_ != nullptr) {
    stream_->Cancel();
    // The stream is given up: a channel asked for from now on waits for the next opening.
    id_.clear();
  }
}

void Client::Links::Link::QueuePost(Post post) {
  posts_.push_back(std::move(post));
  if (posting_) return;
  auto self = shared_from_this();
  posting_ = Start([self](std::stop_token stop) { self->SendPosts(stop); });
}

void Client::Links::Link::SendPosts(const std::stop_token& stop) {
  while (true) {
    Post post;
    {
      std::lock_guard lock(mu_);
      if (posts_.empty() || stop.stop_requested()) {
        posting_ = false;
        posts_.clear();
        return;
      }
      post = std::move(posts_.front());
      posts_.pop_front();
    }
    SendPost(stop, post);
  }
}

void Client::Links::Link::SendPost(const std::stop_token& stop, const Post& post) {
  std::string link;
  {
    std::lock_guard lock(mu_);
    link = id_;
  }
  if (link.empty() || (!post.remove && post.ch->Ended())) return;
  api::ChangeLinkRequest req;
  req.Link = link;
  req.Channel = post.ch->name;
  if (post.remove) {
    req.Remove = true;
  } else if (post.ch->name == kViewer) {
    req.Open = post.ch->open;
  } else {
    req.After = post.ch->after;
    if (!post.ch->resume.empty()) req.Resume = post.ch->resume;
  }
  const std::string path = internal::Ops().ChangeLink->AtPath(
      [&](std::string_view) { return internal::EscapeSegment(key_.device); });
  try {
    client_.Exchange(base::Context(stop), "POST", key_.base, path, key_.token, api::ToJSON(req),
                     internal::kAnswerLimit);
  } catch (...) {
    // A remove that failed leaves nothing to do: the channel is gone here either way.
    if (!post.remove) End(post.ch, std::current_exception());
    return;
  }
  if (post.remove) return;
  auto self = shared_from_this();
  auto ch = post.ch;
  if (!Start([self, ch](std::stop_token s) { self->AwaitStart(s, ch); })) {
    End(ch, internal::NoAnswer("the link closed"));
  }
}

void Client::Links::Link::AwaitStart(const std::stop_token& stop,
                                     const std::shared_ptr<Channel>& ch) {
  const base::Context within = base::Context(stop).On(client_.clock()).WithTimeout(kStartWithin);
  if (ch->AwaitStartOrEnd(within) || stop.stop_requested()) return;
  End(ch,
      internal::NoAnswer(fmt::format("the server never started the link's {} channel", ch->name)));
}

void Client::Links::Link::Deliver(const std::stop_token& stop, const std::shared_ptr<Channel>& ch) {
  struct Done {
    Channel& ch;
    ~Done() { ch.Delivered(); }
  } done{*ch};
  std::vector<Queued> batch;  // taken at once, given back once delivered
  while (ch->queue.Take(stop, batch)) {
    for (const Queued& item : batch) {
      if (ch->Ended()) return;
      if (item.err) {
        End(ch, item.err);
        return;
      }
      try {
        ch->on(*item.frame);
      } catch (...) {
        End(ch, std::current_exception());
        return;
      }
    }
  }
}

Client::Links::Links(Client& client) : client_(client) {}
Client::Links::~Links() = default;

std::shared_ptr<Client::Links::Link> Client::Links::Get(const Key& key) {
  std::lock_guard lock(mu_);
  auto [it, made] = links_.try_emplace(key, nullptr);
  if (made) it->second = std::make_shared<Link>(client_, key);
  return it->second;
}

std::shared_ptr<Client::Links::Link> Client::Links::Held(std::string_view server,
                                                         std::string_view token) {
  std::lock_guard lock(mu_);
  // The map's order is the keys': address, token, then device id.
  for (auto& [key, link] : links_) {
    if (key.base == server && key.token == token && link->Busy()) return link;
  }
  return nullptr;
}

void Client::Links::Feed(const base::Context& ctx, std::string_view server, std::string_view token,
                         std::string_view feed, int64_t after, std::string_view resume,
                         std::string_view device, const port::FrameFn& frame) {
  if (!internal::Ops().Feeds.contains(feed)) {
    throw base::Error(fmt::format("server: no feed {}", base::Quote(feed)));
  }
  if (device.empty()) {
    throw base::Error(
        fmt::format("server: the {} feed is a channel of a device's link: name the device", feed));
  }
  auto link = Get(Key{std::string(server), std::string(token), std::string(device)});
  link->Open(ctx,
             std::make_shared<Channel>(std::string(feed), after, std::string(resume), "", frame));
}

void Client::Links::Viewer(const base::Context& ctx, std::string_view server,
                           std::string_view token, const std::vector<std::string>& sessions,
                           const port::FrameFn& frame) {
  auto link = Held(server, token);
  if (!link) {
    std::rethrow_exception(
        internal::NoAnswer("no link of this token is open to carry the viewer feed"));
  }
  link->Open(ctx, std::make_shared<Channel>(std::string(kViewer), 0, "",
                                            fmt::format("{}", fmt::join(sessions, ",")), frame));
}

void Client::StreamFeed(const base::Context& ctx, std::string_view server, std::string_view token,
                        std::string_view feed, int64_t after, std::string_view resume,
                        std::string_view device_id, const port::FrameFn& frame) {
  links_->Feed(ctx, server, token, feed, after, resume, device_id, frame);
}

void Client::FollowSessions(const base::Context& ctx, std::string_view server,
                            std::string_view token, const std::vector<std::string>& sessions,
                            const port::FrameFn& frame) {
  links_->Viewer(ctx, server, token, sessions, frame);
}

}  // namespace quav::server
