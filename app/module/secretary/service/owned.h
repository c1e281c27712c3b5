// Objects that worker sessions the secretary follows own: GitHub pull requests and issues (kept
// by their canonical ref gh:<repository id>#<n> once the id is known, else by owner/repo#n) and
// group topics (chat:<chat>:<topic>). Each object has one owner at a time; a row whose worker is
// no longer followed counts as no ownership, so every read joins secretary_followed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"

namespace quav::api {
struct InboxItem;
}

namespace quav::secretary::service {

// At most this many objects in one owns list.
inline constexpr size_t kMaxOwns = 20;

struct OwnedObject {
  std::string Kind;    // "github" or "topic"
  std::string Object;  // the key
  std::string Name;    // what it is shown by; empty for a bare canonical ref
  int64_t Floor = 0;   // a topic's last message when it came to be owned
  friend bool operator==(const OwnedObject&, const OwnedObject&) = default;
};

// The text as an owned object; none when it names no pull request, issue or topic.
std::optional<OwnedObject> ParseOwned(std::string_view text);
// An owns list parsed, its repeats dropped in order; refuses a list over kMaxOwns and an entry
// that names no object.
std::vector<OwnedObject> ParseOwns(const std::vector<std::string>& owns);

// The object an inbox card is about: its key, its name, and none when it is about none.
struct CardObject {
  std::string Object, Name;
};
std::optional<CardObject> CardObjectOf(const api::InboxItem& item);
// The "owner/repo" a GitHub card's hook facts name, in lower case; empty when none.
std::string CardRepo(const api::InboxItem& item);

// Store steps, inside the caller's transaction.
namespace owned {

// Records the objects for the worker; an object of another worker moves, one of this worker
// stays as it was. The first store failure is thrown.
void Record(store::Tx& tx, const std::string& worker, std::string_view how,
            const std::vector<OwnedObject>& objects, int64_t now_ms);
// Drops what sessions no longer followed own, with their closed marks and topic cursors.
void DropUnfollowed(store::Tx& tx);
// Drops the topic cursors of objects no longer owned.
void DropTopicSeqs(store::Tx& tx);
// The followed worker that owns exactly this key.
std::optional<std::string> OwnerOf(store::Tx& tx, const std::string& key);
// What each followed worker owns, by name (or key when nameless), ordered by at then key.
std::map<std::string, std::vector<std::string>> OwnsOf(store::Tx& tx);
// Whether the pull request linked at linked_ms is to become the worker's.
bool PullRequestUnowned(store::Tx& tx, const std::string& worker, const std::string& name,
                        int64_t linked_ms);

}  // namespace owned

}  // namespace quav::secretary::service
