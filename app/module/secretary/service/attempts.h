// One lock per command id being written, so that two copies of one write on this host run one
// after the other: a reference-counted map of mutexes under one lock, an id's entry freed when
// its last user leaves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quav::secretary::service {

class CommandAttempts {
 private:
  struct Attempt {
    std::mutex lock;  // held for the whole of one write of the id
    size_t users = 0;
  };

 public:
  // Holds an id's lock until it is released or destroyed.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    ~Held() { Release(); }
    // Lets the id's lock go and leaves its entry, once.
    void Release();

   private:
    friend class CommandAttempts;
    Held(CommandAttempts* owner, std::string id, Attempt* a)
        : owner_(owner), id_(std::move(id)), a_(a) {}
    CommandAttempts* owner_ = nullptr;
    std::string id_;
    Attempt* a_ = nullptr;
  };

  // Counts one more user of the id, then waits for its lock; the map's lock is not held while
  // waiting.
  Held Take(const std::string& id);

  // How many callers hold or wait for the id; and how many ids have an entry.
  size_t Users(const std::string& id) const;
  size_t Entries() const;
  // Waits until the id has at least n users (tests see a second copy waiting); false after a
  // minute.
  bool AwaitUsers(const std::string& id, size_t n) const;

 private:
  void Leave(const std::string& id, Attempt* a);

  mutable std::mutex composing_;  // guards attempts_ and the counts; never held while waiting
  mutable std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Attempt>, std::less<>> attempts_;
};

}  // namespace quav::secretary::service
