// The sessions of other devices that this host follows and watches (copies.cc, watched.cc):
//
//   Watched  the register of watched remote sessions (the host's event stream watches them),
//            their latest status frames and a change mark;
//   Copies   the followed sessions: at most 16, each for a window after its last read, all on one
//            followed-sessions stream on the device link's "viewer" channel, whose frames go to
//            the viewer copies' keeper and whose hints move the "copies" mark.
//
// A follow key is a session's device id, "/", and its session id; watched keys have that form.
//
// Locks: Watched's mu and Copies' mu are leaves; neither is held across a store transaction, a
// server call, a wait or a mark move. Watched calls its set hook after letting its mu go.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct FeedFrame;
struct SessionMessagesFrame;
struct SessionStatusFrame;
}  // namespace quav::api

namespace quav::port {
struct Login;
class Server;
}  // namespace quav::port

namespace quav::records::service {

class Marks;

// What the viewer copy of a followed session holds; one a followed session, owned by
// Copies::covers and changed only under Copies::mu.
struct sessionCover {
  // For message, turn and request (in that order): the position above which the viewer copy
  // holds every item; -1 while none is known.
  std::array<int64_t, 3> floors{-1, -1, -1};
  bool copy = false;   // the kept copy record (the GetSessionCopy answer) is current
  bool fresh = false;  // swept while followed: answers nothing until a snapshot frame arrives
};

// The register of watched remote sessions.
class Watched {
 public:
  // own: this host's device id; keys of its own sessions are never watched.
  explicit Watched(std::string own) : own_(std::move(own)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  static constexpr size_t kMaxKeys = 500;

  // Watches the keys that can be watched (a device and a session part, not this host's, no ","
  // nor "@"; no new key past 500); gives the function that ends this watch, once.
  std::function<void()> WatchSessions(const std::vector<std::string>& keys);
  // The watched keys ascending, with the signal that fires at the next change of that set.
  std::pair<std::vector<std::string>, std::shared_ptr<const base::Signal>> watchedKeys();
  bool isWatched(const std::string& key);
  // Keeps the latest status of a watched key and raises the mark; a frame of a key nobody
  // watches is dropped.
  void tellWatched(const std::string& key, const api::SessionStatusFrame& status);
  // The frames told after the mark, in key order, and the current mark.
  std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark);
  // Fires at the next frame told.
  std::shared_ptr<const base::Signal> RemoteChanged();

  // Called (outside the lock) whenever the set of watched keys changed.
  std::function<void()> onSet;

 private:
  void initLocked();
  void setMovedLocked();

  const std::string own_;
  std::mutex mu_;  // guards every field below
  std::map<std::string, int64_t> count_;
  std::map<std::string, std::shared_ptr<api::SessionStatusFrame>> now_;
  std::map<std::string, int64_t> at_;
  int64_t mark_ = 0;
  std::shared_ptr<base::Signal> set_;
  std::shared_ptr<base::Signal> told_;
};

// The followed sessions and the one stream that follows them.
class Copies {
 public:
  // What the follow task hands a followed session's frames to: the viewer copies' keeper
  // (viewercopy_part.h), which overrides all three; the defaults keep nothing. Each handles its
  // own failures and never throws.
  class Keeper {
   public:
    virtual ~Keeper() = default;
    // A "messages" hint's frame of the followed session key, from that server.
    virtual void keepFrame(std::string_view server, const std::string& key,
                           const api::SessionMessagesFrame& frame);
    // A "status" hint's frame of the followed session key.
    virtual void keepStatus(std::string_view server, const std::string& key,
                            const api::SessionStatusFrame& status);
    // A "gone" hint: the session's viewer copy holds nothing any more.
    virtual void uncover(const std::string& session);
  };

  // signedIn: the current login, or throws the sign-in's failure.
  Copies(std::string own, port::Server* server, base::Duration timeout, base::TimeSource& clock,
         Marks& marks, Watched& watched, Keeper& keeper, std::function<port::Login()> signedIn);
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  static constexpr size_t kMaxFollowed = 16;

  // Starts or renews the following of a session of another device for one window.
  void follow(const std::string& device, const std::string& session);
  // The follow task, until the context ends.
  void RunCopies(const base::Context& ctx);

  // ---- The register, every field under mu ----
  std::mutex mu;
  bool started = false;                               // init done
  std::map<std::string, base::Instant> open;          // follow key: its window's end
  std::map<std::string, std::string> deviceOf;        // session: its device
  std::shared_ptr<base::Signal> moved;                // the stream must open again
  std::map<std::string, std::string> at;              // follow key: "m.t.r" reached
  base::Duration followFor = base::Duration::zero();  // the follow window: 60 s
  base::Duration every = base::Duration::zero();      // least time between openings: 5 s
  std::optional<std::set<std::string>> hinted;        // sessions moved since the last move
  std::optional<std::set<std::string>> gone;          // sessions unfollowed since then
  std::map<std::string, sessionCover> covers;         // follow key: its viewer copy's cover
  std::set<std::string> live;                         // keys the current stream delivered
  std::set<std::string> sweeping;                     // sessions the viewer sweep drops
  std::map<std::string, uint64_t> takenBack;          // session: kept items cleared
  std::map<std::string, uint64_t> snapshots;          // session: snapshot frames arrived

  // The caller holds mu.
  void initLocked();
  void forgetLocked(const std::string& key);
  // Closes moved and puts a new one in its place (the viewer sweep calls it at its end for a
  // followed session), waking the follow task.
  void moveLocked();

  // The kept keys ascending (the expired forgotten), the earliest window end (none when none)
  // and the current moved signal.
  struct Followed {
    std::vector<std::string> keys;
    std::optional<base::Instant> earliest;
    std::shared_ptr<const base::Signal> moved;
  };
  Followed followed(base::Instant now);
  std::vector<std::string> opens(const std::vector<std::string>& keys);
  void reached(const std::string& key, std::string_view body);
  void held(const std::string& key);
  void unheld();
  base::Duration reopenEvery();
  void hint(const std::string& key);
  void hintAll(const std::vector<std::string>& keys);
  std::set<std::string> taken();

  // Moves "copies" with the hinted sessions; with the gone ones.
  void bumpCopies();
  void dropGone();
  // Forgets the keys whose session the server no longer knows (NOT_FOUND).
  void dropLost(const std::vector<std::string>& keys, const port::Login& login);

 private:
  struct Stream;
  // The frame handler of one stream.
  void onFrame(Stream& s, const api::FeedFrame& frame);
  void paceCopies(const base::Context& ctx, Stream& s);
  // Wakes the follow task.
  void poke();

  const std::string own_;
  port::Server* const server_;
  const base::Duration timeout_;
  base::TimeSource& clock_;
  Marks& marks_;
  Watched& watched_;
  Keeper& keeper_;
  const std::function<port::Login()> signedIn_;
  // The follow task's wake, beside the signals: a count moved under mu at every change it waits
  // for, so that one wait sees them all.
  std::condition_variable_any cv_;
  uint64_t wakes_ = 0;  // under mu
};

}  // namespace quav::records::service
