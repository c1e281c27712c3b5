// The link's faces as tests fake them (app/port/link.h): its events of outside objects
// (ObjectEvents), and its deliveries (a FakeDeliveries holds the handlers subscribed and delivers
// nothing until a test hands one a delivery). Header-only, so that any test program that links the
// taker can take them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/webhook.h"

namespace quav::port::testing {

// Each object's events, a page at a time after the version asked, under the object's title; an
// object with no events listed is one the account was never told of (NOT_FOUND). The pages
// asked are counted in reads.
class FakeObjectEvents : public port::ObjectEvents {
 public:
  api::ListObjectEventsResult ListObjectEvents(const api::ListObjectEventsRequest& req) override {
    std::lock_guard lock(mu);
    ++reads;
    auto it = events.find(req.Object);
    if (it == events.end()) throw fail::SecretaryDoesNotHave(req.Object);  // any NOT_FOUND
    api::ListObjectEventsResult out;
    out.Object = req.Object;
    out.Title = title;
    out.Items.emplace();
    for (const auto& e : it->second) {
      if (e->Version <= req.After.value_or(0)) continue;
      if (static_cast<int>(out.Items->size()) == req.Limit.value_or(50)) {
        out.More = true;
        break;
      }
      out.Items->push_back(e);
    }
    return out;
  }

  std::mutex mu;  // guards all below
  std::map<std::string, std::vector<std::shared_ptr<api::ObjectEvent>>> events;
  std::string title;
  int reads = 0;
};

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

// The device link as the records hand it their feed: the feeds followed, the feeds taken back
// (none followed) and the revocations of this device told.
class FakeDeviceLink final : public port::DeviceLink {
 public:
  void FollowLink(port::LinkFeed* feed) override { ++(feed != nullptr ? followed : left); }
  void RevokedHere() override { ++revoked; }
  int followed = 0;
  int left = 0;
  int revoked = 0;
};

}  // namespace quav::port::testing
