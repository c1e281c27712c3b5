// The desktop's faces as tests fake them (app/port/desktop.h): the notifications and the rich
// notices. Header-only, so that any test program that links the taker can take
// them.
#pragma once

#include <atomic>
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

}  // namespace quav::port::testing
