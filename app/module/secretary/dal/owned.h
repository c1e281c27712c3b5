// Access to the objects worker sessions own (secretary_owned): a GitHub pull request or issue
// (kept by its canonical ref gh:<repository id>#<n> once the id is known, else by owner/repo#n)
// or a group topic (chat:<chat>:<topic>), one owner at a time. A row whose worker is no longer
// followed counts as no ownership, so every read of an owner joins secretary_followed. Kept with
// them in secretary_state: "owned-closed:<worker>:<name>" (the worker let go of a closed object,
// which a linked pull request does not take back) and "topic-seq:<topic>" (the last message of an
// owned topic passed on). Every operation runs inside the caller's transaction; writes only inside
// a write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

struct OwnedObject {
  std::string Kind;    // "github" or "topic"
  std::string Object;  // the key
  std::string Name;    // what it is shown by; empty for a bare canonical ref
  int64_t Floor = 0;   // a topic's last message when it came to be owned
  friend bool operator==(const OwnedObject&, const OwnedObject&) = default;
};

// Records the objects for the worker, how it came to own them; an object of another worker
// moves, one of this worker stays as it was. The first store failure is thrown.
void Record(store::Tx& tx, std::string_view worker, std::string_view how,
            const std::vector<OwnedObject>& objects, int64_t now_ms);
// Keeps the object as the worker's, whoever owned it, as a take-over moves it here.
void Moved(store::Tx& tx, const OwnedObject& object, std::string_view worker, int64_t at);
// Drops what sessions no longer followed own, with their closed marks and topic cursors.
void DropUnfollowed(store::Tx& tx);
// Drops the topic cursors of objects no longer owned.
void DropTopicSeqs(store::Tx& tx);
// Drops what the worker owns.
void Disown(store::Tx& tx, std::string_view worker);
// The worker lets go of a closed object, marked closed by its name (its key without one).
void LetGoClosed(store::Tx& tx, std::string_view worker, std::string_view object);
// Moves the row of `from` to the key `to` with the name; a row of `to` already there goes.
void Convert(store::Tx& tx, std::string_view from, std::string_view to, std::string_view name);

// The followed worker that owns exactly this key.
std::optional<std::string> OwnerOf(store::Tx& tx, std::string_view key);
// The earliest ownership by a followed worker whose key, or whose name, is the text.
struct Ownership {
  std::string Worker, Object, Name;
};
std::optional<Ownership> OwnedByKey(store::Tx& tx, std::string_view key);
std::optional<Ownership> OwnedByName(store::Tx& tx, std::string_view name);
// What each followed worker owns, by name (or key when nameless), ordered by at then key.
std::map<std::string, std::vector<std::string>> OwnsOf(store::Tx& tx);
// Every object's key by worker, followed or not, ordered by worker, at and key.
std::map<std::string, std::vector<std::string>> OwnedKeys(store::Tx& tx);
// The owned topics of followed workers with their owners, ordered by at then key.
std::vector<std::pair<std::string, std::string>> OwnedTopics(store::Tx& tx);
// Whether the pull request linked at linked_ms is to become the worker's.
bool PullRequestUnowned(store::Tx& tx, std::string_view worker, std::string_view name,
                        int64_t linked_ms);

}  // namespace quav::secretary::dal
