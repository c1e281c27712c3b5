// Access to what is handed to the secretary (secretary_handed): one row an entry, QUEUED (1)
// until a batch turn gives it, then WITH the secretary (2), and settled once. Every operation
// runs inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// An entry with the secretary: its reference, title and session (empty for none).
struct HandedWith {
  std::string Ref, Title, Session;
};
// The entries with the secretary, oldest handed first.
std::vector<HandedWith> WithSecretary(store::Tx& tx);
// Whether an entry is queued.
bool AnyQueued(store::Tx& tx);

// The version under which the hand-over rules decided an arrival (secretary_decided); empty for
// none.
std::string DecidedSeen(store::Tx& tx, std::string_view ref);

}  // namespace quav::secretary::dal
