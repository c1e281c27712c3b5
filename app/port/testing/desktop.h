// The desktop's faces as tests fake them (app/port/desktop.h): the notifications, the rich
// notices, the opener and the release index. Header-only, so that any test program that links
// the taker can take them.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/desktop.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::port::testing {

// A desktop that keeps each notification it is given, title and body, and counts them; while
// refusal is set, each one (kept all the same) throws it. A test derives from it for a
// notification that does more.
class FakeNotifier : public port::Notifier {
 public:
  void Notify(const base::Context&, std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu);
    said.emplace_back(title, body);
    ++calls;
    if (!refusal.empty()) throw base::Error(refusal);
  }
  std::mutex mu;  // guards said and refusal
  std::vector<std::pair<std::string, std::string>> said;
  std::atomic<int> calls{0};
  std::string refusal;
};

// Desktop apps that keep each rich notice they are told and count the plain notifications.
class FakeNoticeTeller : public port::NoticeTeller {
 public:
  void Tell(const base::Context&, const port::Notice& n) override {
    std::lock_guard lock(mu);
    told.push_back(n);
  }
  void Notify(const base::Context&, std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    ++plain;
  }
  std::mutex mu;  // guards told and plain
  std::vector<port::Notice> told;
  int plain = 0;
};

// An opener that starts nothing: it keeps what it was asked to open and counts the opens; while
// refusal is set, each open throws it and is not kept.
class FakeOpener : public port::Opener {
 public:
  struct Call {
    std::vector<std::string> command;
    std::string target, folder;
  };
  void Open(const base::Context&, const std::vector<std::string>& command, std::string_view target,
            std::string_view folder) override {
    std::lock_guard lock(mu);
    ++opens;
    if (!refusal.empty()) throw base::Error(refusal);
    calls.push_back(Call{command, std::string(target), std::string(folder)});
  }
  std::mutex mu;  // guards calls and refusal
  std::vector<Call> calls;
  std::atomic<int> opens{0};
  std::string refusal;
};

// A release index with no file in it: each fetch fails as a file that is not there
// (port::IsNotExist). A test derives from it for an index that holds files.
class FakeReleases : public port::Releases {
 public:
  std::string Fetch(const base::Context&, std::string_view, std::string_view name, int64_t,
                    const port::FetchProgressFn&) override {
    throw base::ErrnoError("fetch " + std::string(name), ENOENT);
  }
};

}  // namespace quav::port::testing
