// The register of watched remote sessions.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/module/records/service/copies.h"
#include "server/api/model/device_data.h"

namespace quav::records::service {

namespace {

// A device and a session part around the first "/", neither "," nor "@", and not this host's.
bool watchable(const std::string& key, const std::string& own_prefix) {
  const size_t slash = key.find('/');
  // Refuses "/s" and "d/" but takes "d/s"; later slashes stay in the session part.
  if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) return false;
  if (key.starts_with(own_prefix)) return false;
  return key.find_first_of(",@") == std::string::npos;
}

}  // namespace

// Needs mu_ held. Both signals are made together, so testing one is enough; a method must call
// this before it touches either.
void Watched::initLocked() {
  if (set_ != nullptr) return;
  set_ = std::make_shared<base::Signal>();
  told_ = std::make_shared<base::Signal>();
}

void Watched::setMovedLocked() {
  // Wakes the holders of the old signal, then puts a fresh one in place for the next change.
  set_->Notify();
  set_ = std::make_shared<base::Signal>();
}

std::function<void()> Watched::WatchSessions(const std::vector<std::string>& keys) {
  // The slash keeps a host "dev1" from matching keys of "dev10".
  const std::string own_prefix = own_ + "/";
  // Just the keys this call counted, a duplicate as often as it was given, so that ending the
  // watch takes back the same number.
  auto taken = std::make_shared<std::vector<std::string>>();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    initLocked();
    for (const std::string& key : keys) {
      if (!watchable(key, own_prefix)) continue;
      auto it = count_.find(key);
      if (it == count_.end()) {
        // At the limit new keys are skipped silently; a key already counted still gains a watcher.
        if (count_.size() >= kMaxKeys) continue;
        it = count_.emplace(key, 0).first;
        changed = true;
      }
      ++it->second;
      taken->push_back(key);
    }
    if (changed) setMovedLocked();
  }
  // Called after mu_ is let go, so the callback may call watchedKeys without deadlock.
  if (changed && onSet) onSet();
  // Shared by copies of the returned function: a second call must not take away another watcher's
  // count. The function holds this object by plain pointer, so the object must outlive it.
  auto ended = std::make_shared<std::once_flag>();
  return [this, taken, ended] {
    std::call_once(*ended, [&] {
      bool removed = false;
      {
        std::lock_guard lock(mu_);
        for (const std::string& key : *taken) {
          auto it = count_.find(key);
          if (it == count_.end()) continue;
          if (--it->second > 0) continue;
          count_.erase(it);
          // The last status goes with the last watcher, so a later watch of the key starts without
          // a stale one.
          now_.erase(key);
          at_.erase(key);
          removed = true;
        }
        if (removed) setMovedLocked();
      }
      if (removed && onSet) onSet();
    });
  };
}

std::pair<std::vector<std::string>, std::shared_ptr<const base::Signal>> Watched::watchedKeys() {
  std::lock_guard lock(mu_);
  initLocked();
  std::vector<std::string> keys;
  keys.reserve(count_.size());
  for (const auto& [key, n] : count_) keys.push_back(key);
  // Taken under one lock, so a change after these keys notifies this very signal.
  return {std::move(keys), set_};
}

bool Watched::isWatched(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = count_.find(key);
  return it != count_.end() && it->second > 0;
}

void Watched::tellWatched(const std::string& key, const api::SessionStatusFrame& status) {
  std::lock_guard lock(mu_);
  initLocked();
  auto it = count_.find(key);
  // A status arriving after the last watcher left is dropped, which keeps now_ within the watched
  // keys.
  if (it == count_.end() || it->second <= 0) return;
  ++mark_;
  now_[key] = std::make_shared<api::SessionStatusFrame>(status);
  at_[key] = mark_;
  told_->Notify();
  told_ = std::make_shared<base::Signal>();
}

std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> Watched::WatchedSince(
    int64_t mark) {
  std::lock_guard lock(mu_);
  initLocked();
  std::vector<std::shared_ptr<api::SessionStatusFrame>> out;
  for (const auto& [key, frame] : now_) {
    // If a is told at mark 8 and b at 9, a call with 8 returns b and 9. Only the latest status of
    // a key is kept, so older ones are skipped.
    if (at_[key] > mark) out.push_back(frame);
  }
  return {std::move(out), mark_};
}

std::shared_ptr<const base::Signal> Watched::RemoteChanged() {
  std::lock_guard lock(mu_);
  initLocked();
  // Take this signal before calling WatchedSince; a status told between the two calls then still
  // wakes the waiter.
  return told_;
}

}  // namespace quav::records::service
