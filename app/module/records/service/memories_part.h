// The memories view and what stands beside it over the copy: the account's memories read from
// the copy when it can answer exactly, and the reach of a session's place that the memory recall
// applies to what it chose (memories.cc); a session's place in words and one skill for a hosted
// agent's instructions (skills.cc); the search of the copy's chat messages and active memories
// (search.cc); and the usage report of the pulled turns and this device's own (usage.cc).
//
// Locks: usage_mu_ guards the usage pull in flight, its task and the join seam, a leaf; one pull
// runs at a time on a task of its own, bounded by the options' Timeout, and the part stops it as
// it goes. No lock is held across a store transaction or a server call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/records/service/core.h"
#include "app/module/records/service/memories.h"

namespace quav::records::service {

class Memories : private View {
 public:
  Memories(const Core& core, People& people) : View(core), people_(people) {}
  ~Memories();

  // The copy readers of the two memory reads, entered in the tables.
  void readers(RouteTables& s);

  // The memory reads through the read decision, and the recall's reads of the copy: the active
  // memories of the ids in their order, those that reach the session's place, and the session's
  // project and subject.
  api::ListMemoriesResult ListMemories(const api::ListMemoriesRequest& req);
  api::GetMemoryResult GetMemory(const api::GetMemoryRequest& req);
  std::vector<api::Memory> ActiveMemories(const std::vector<std::string>& ids);
  std::vector<api::Memory> SessionMemories(const std::string& session, const std::string& subject,
                                           const std::vector<std::string>& ids);
  std::pair<std::string, std::string> SessionPlace(const std::string& session);
  // A session's place in words, and one skill for a hosted agent's instructions.
  Place PlaceText(const std::string& session, const std::string& project,
                  const std::string& subject);
  api::Skill Skill(const base::Context& ctx, const std::string& id);
  // The search of the copy's chat messages and active memories.
  api::SearchResult Search(const api::SearchRequest& req);
  api::SearchMemoriesResult SearchMemories(const api::SearchMemoriesRequest& req);
  // The usage report of the pulled turns and this device's own, pulling first when asked.
  api::GetUsageResult GetUsage(const base::Context& ctx, const api::GetUsageRequest& req);
  // Stops the pull in flight and waits for its task.
  void stopUsage();

  // Test seam: called as a caller joins the usage pull another started.
  void onUsageJoin(std::function<void()> f) {
    std::lock_guard lock(usage_mu_);
    usage_joined_ = std::move(f);
  }

 private:
  std::optional<api::ListMemoriesResult> memoriesCopy(const port::Login& login,
                                                      const api::ListMemoriesRequest& req,
                                                      bool stale);
  std::optional<api::GetMemoryResult> oneMemoryCopy(const port::Login& login,
                                                    const api::GetMemoryRequest& req, bool stale);
  bool beyondCopy(const port::Login& login, const api::ListMemoriesRequest& req, bool stale);
  std::function<bool(const api::Memory&)> sessionReach(const std::string& server,
                                                       const std::string& session,
                                                       const std::string& subject);
  // Whether the personal owner is the one this host runs.
  bool homeOwner();
  // The usage pull: one at a time, on a task of its own.
  struct UsagePull;
  void pullUsage(const base::Context& ctx, const port::Login& login);
  void pullUsageNow(const base::Context& ctx, const port::Login& login);
  api::ListUsageTurnsResult usagePage(const base::Context& ctx, const std::string& cursor,
                                      const port::Login& login);

  People& people_;
  std::mutex usage_mu_;  // guards usage_pull_, usage_task_ and usage_joined_
  std::shared_ptr<UsagePull> usage_pull_;
  std::jthread usage_task_;
  std::function<void()> usage_joined_;  // onUsageJoin
};

}  // namespace quav::records::service
