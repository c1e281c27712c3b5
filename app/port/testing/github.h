// GitHub's faces held in memory. FakeRepoClones is the repository clones (port::RepoClones): each
// call answers as told (no such repository until a test says otherwise), counted, its progress
// reported as told, held at a gate where the test says; a made clone is made by the test's hook.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/port/github.h"
#include "base/context.h"
#include "base/signal.h"

namespace quav::port::testing {

class FakeRepoClones : public port::RepoClones {
 public:
  // Where a call stops until the test lets it go.
  struct Gate {
    base::Signal entered;
    base::Signal release;
  };

  port::CloneAnswer clone_answer{port::Clone::CloneNotFound, "", "", ""};
  port::CloneAnswer fetch_answer{port::Clone::CloneNotFound, "", "", ""};
  // Reported once by each call before it answers, when set.
  std::optional<port::GitProgress> clone_progress;
  std::optional<port::GitProgress> fetch_progress;
  // Makes the clone in the folder when the answer is CloneMade; it may fill the answer in.
  std::function<void(const std::string& folder, port::CloneAnswer& answer)> make;
  std::atomic<int> clones{0};
  std::atomic<int> fetches{0};

  // The next call waits at the gate; one whose context ends there fails.
  std::shared_ptr<Gate> Hold() {
    std::lock_guard lock(mu_);
    gate_ = std::make_shared<Gate>();
    return gate_;
  }
  // The via of the last fetch.
  std::string FetchedVia() {
    std::lock_guard lock(mu_);
    return via_;
  }

  port::CloneAnswer Clone(const base::Context& ctx, std::string_view, std::string_view,
                          std::string_view folder, const port::ProgressFn& progress) override {
    ++clones;
    if (progress && clone_progress) progress(*clone_progress);
    if (!Pass(ctx)) return {port::Clone::CloneFailed, "", "", "no answer in time"};
    port::CloneAnswer a;
    {
      std::lock_guard lock(mu_);
      a = clone_answer;
    }
    if (a.Clone == port::Clone::CloneMade && make) make(std::string(folder), a);
    return a;
  }
  port::CloneAnswer Fetch(const base::Context& ctx, std::string_view, std::string_view via,
                          const port::ProgressFn& progress) override {
    ++fetches;
    {
      std::lock_guard lock(mu_);
      via_ = std::string(via);
    }
    if (progress && fetch_progress) progress(*fetch_progress);
    if (!Pass(ctx)) return {port::Clone::CloneFailed, std::string(via), "", "no answer in time"};
    std::lock_guard lock(mu_);
    return fetch_answer;
  }

 private:
  // Through the gate, when there is one; false when the context ended there.
  bool Pass(const base::Context& ctx) {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard lock(mu_);
      g.swap(gate_);
    }
    if (!g) return true;
    g->entered.Notify();
    return g->release.Wait(ctx);
  }

  std::mutex mu_;  // guards gate_, via_ and the answers while a call reads them
  std::shared_ptr<Gate> gate_;
  std::string via_;
};

}  // namespace quav::port::testing
