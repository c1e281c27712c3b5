// What the secretary service's tests share.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/port/records.h"
#include "app/port/testing/records.h"
#include "server/api/fail/fail.h"

namespace quav::secretary::service::testing {

// The reason key of what fn throws, or its text when it is no refusal.
template <class F>
std::string Refusal(F&& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Reason()->Key;
  } catch (const std::exception& e) {
    return std::string("not a refusal: ") + e.what();
  }
  return "none";
}

// A chat copy that holds no chat, live while the function says so.
class LiveBy final : public port::testing::FakeSecretaryRecords {
 public:
  explicit LiveBy(std::function<bool()> live) : live_(std::move(live)) {}
  std::optional<port::ChatTail> ChatAfter(const std::string&, int64_t, int) override {
    return std::nullopt;
  }
  bool Live() override { return live_(); }

 private:
  std::function<bool()> live_;
};

}  // namespace quav::secretary::service::testing
