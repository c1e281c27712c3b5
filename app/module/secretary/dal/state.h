// Access to the secretary's small facts (secretary_state): one text value under each key, the
// keys named by what they keep ("brief:<session>", "watch:<chat>:<topic>", "run-choices", ...).
// Every operation runs inside the caller's transaction; writes only inside a write.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// The value under the key; empty when there is none.
std::string StateValue(store::Tx& tx, std::string_view key);
bool HasState(store::Tx& tx, std::string_view key);
// Keeps the value under the key, replacing the one there.
void PutState(store::Tx& tx, std::string_view key, std::string_view value);
// Keeps the value unless the key has one already.
void KeepState(store::Tx& tx, std::string_view key, std::string_view value);
// Replaces the value of a key that has one; a key without one stays without.
void UpdateState(store::Tx& tx, std::string_view key, std::string_view value);
void DeleteState(store::Tx& tx, std::string_view key);
// Deletes the key only while it holds the value; only while its value holds the text.
void DeleteStateIf(store::Tx& tx, std::string_view key, std::string_view value);
void DeleteStateHolding(store::Tx& tx, std::string_view key, std::string_view part);
// One more on the decimal counter under the key; 1 where it has none.
void CountUp(store::Tx& tx, std::string_view key);
// The keys that begin with the prefix (not empty) and their values, in key order.
std::vector<std::pair<std::string, std::string>> StatePrefixed(store::Tx& tx,
                                                               std::string_view prefix);
// Deletes every key that begins with the prefix (not empty).
void DeletePrefixed(store::Tx& tx, std::string_view prefix);

}  // namespace quav::secretary::dal
