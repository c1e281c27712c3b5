// The record counts the sync status shows (status.cc), by server and source, cached until the
// copy's contents next change. Every transaction that changes them (frames, answers, drops, the
// sweep, a hand-over) calls moved once it has committed; a count begun before a move is returned
// to its caller and never served from the cache.
//
// Locks: mu_ guards everything below; a leaf, let go while a count runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quav::records::service {

class RecordCounts {
 public:
  RecordCounts() = default;
  RecordCounts(const RecordCounts&) = delete;
  RecordCounts& operator=(const RecordCounts&) = delete;

  // After every transaction that changed the copy's contents: the counts are stale.
  void moved() {
    std::lock_guard lock(mu_);
    ++gen_;
  }

  // The count under key, from the cache while the copy's contents have not changed since it was
  // counted, else count's.
  int64_t counted(const std::string& key, const std::function<int64_t()>& count) {
    int64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      if (counts_gen_ != gen_) {
        counts_.clear();
        counts_gen_ = gen_;
      }
      if (auto it = counts_.find(key); it != counts_.end()) return it->second;
      gen = gen_;
    }
    const int64_t n = count();
    std::lock_guard lock(mu_);
    if (counts_gen_ == gen) counts_[key] = n;
    return n;
  }

 private:
  std::mutex mu_;  // guards gen_, counts_gen_ and counts_
  int64_t gen_ = 0;
  int64_t counts_gen_ = -1;
  std::map<std::string, int64_t> counts_;
};

}  // namespace quav::records::service
