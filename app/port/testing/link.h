// The account link's deliveries (app/port/link.h) as tests fake them: a FakeDeliveries holds the
// handlers subscribed and delivers nothing until a test hands one a delivery. Header-only, so that
// any test program that links the taker can take it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "base/error.h"

namespace quav::port::testing {

// The handlers subscribed, by kind, and the kinds in the order they were subscribed.
class FakeDeliveries : public port::Deliveries {
 public:
  std::map<std::string, Handler> handlers;
  std::vector<std::string> kinds;

  void Subscribe(const std::string& kind, Handler handler) override {
    kinds.push_back(kind);
    handlers[kind] = std::move(handler);
  }
  // Hands the delivery to its kind's handler, which throws to refuse it.
  void Deliver(const std::string& kind, std::string_view key, std::string_view body) {
    auto it = handlers.find(kind);
    if (it == handlers.end()) throw base::Error("no handler of " + kind);
    it->second(key, body);
  }
};

}  // namespace quav::port::testing
