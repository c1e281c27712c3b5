// What the pass-through to worker sessions shares with its tests.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace quav::api {
struct InboxItem;
struct ObjectEvent;
}  // namespace quav::api

namespace quav::secretary::service {

// Reads of objects' events in one pass, and pages and events of one read.
inline constexpr int kObjectReads = 10;
inline constexpr int kEventPages = 4;
inline constexpr int kEventPage = 50;

// One event to pass to a worker.
struct ItemEvent {
  std::string Version, Title, Text, Link;
  friend bool operator==(const ItemEvent&, const ItemEvent&) = default;
};

// What an item's card says: its title, the plain text of its adaptive card, the link of its hook
// facts, and whether it carries hook facts at all.
struct HookWords {
  std::string Title, Text, Link;
  bool Hooked = false;
};
HookWords HookWordsOf(const api::InboxItem& item);

// The events by version, then by the time of their source (object_at); an event without one
// keeps the time of the event before it.
std::vector<std::shared_ptr<api::ObjectEvent>> BySourceTime(
    std::vector<std::shared_ptr<api::ObjectEvent>> events);

// The item itself as the one event to pass after `after`, unless that is passed already.
std::vector<ItemEvent> ItemEvents(const api::InboxItem& item, const std::string& after);

// The item's version: its object's version when it names an object and has one, else its
// updated_at.
std::string ItemVersion(const api::InboxItem& item);

// Whether a give refused so is tried again later: the worker was not at its prompt, a message
// was being sent to it, or nothing was typed and the host cannot now.
bool PassLater(const std::exception& e);

}  // namespace quav::secretary::service
