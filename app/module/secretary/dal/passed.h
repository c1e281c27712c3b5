// Access to what was passed through to the workers (secretary_passed): one row an event of an
// inbox card ("card") or a message of an owned topic ("message"), by item and version. A row
// waits (1) for its worker's prompt, is given (2) or goes back to the secretary (3) once settled,
// is marked read at the inbox ("card"), and is told to the secretary once. The hand-backs
// ("back:<item>@<version>") and the answers seen ("answer:<item>@<version>") are small facts of
// secretary_state. Every operation runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

struct PassedRow {
  std::string Item, Kind, Version, Worker, Object, Title, Text;
  int64_t At = 0;  // Unix ms
};
// Keeps the row waiting, unless its item and version are kept already.
void AddPassed(store::Tx& tx, const PassedRow& row);
// Drops the rows told before the time; and the hand-backs and answers of rows no longer kept.
void DropTold(store::Tx& tx, int64_t before_ms);
void DropStaleBacks(store::Tx& tx);

bool Passed(store::Tx& tx, std::string_view item, std::string_view version);
// The version passed last of the item; empty for none.
std::string LastPassed(store::Tx& tx, std::string_view item);
// The versions of the object passed through as cards.
std::vector<std::string> CardVersions(store::Tx& tx, std::string_view object);
// The worker and the object of a message passed; none when it was not.
std::optional<std::pair<std::string, std::string>> PassedMessage(store::Tx& tx,
                                                                 std::string_view item,
                                                                 std::string_view version);

// The waiting rows, oldest first.
std::vector<PassedRow> WaitingPasses(store::Tx& tx);
// Settles a waiting row in the state, with why, at the time.
void SettlePassed(store::Tx& tx, std::string_view item, std::string_view version, int64_t state,
                  std::string_view why, int64_t at_ms);
// Settles a waiting message as handed back by itself, told with its hand-back.
void HandBackPassed(store::Tx& tx, std::string_view item, std::string_view version,
                    std::string_view why, int64_t at_ms);

// The items of cards passed and not marked read yet, first passed first; marks one.
std::vector<std::string> UnmarkedCards(store::Tx& tx);
void MarkCard(store::Tx& tx, std::string_view item);

// A settled row not told yet, with the name its object is owned under (the object when none).
struct SettledPass {
  std::string Item, Kind, Version, Worker, Object, Title, Why;
  int64_t State = 0;
};
std::vector<SettledPass> SettledUntold(store::Tx& tx);
void TellPassed(store::Tx& tx, std::string_view item, std::string_view version, int64_t state);

// A message passed, asking for a reply, neither handed back nor answered, and passed at or before
// the time (Unix ms); first passed first.
struct StalledMessage {
  std::string Item, Version, Worker, Object;
  int64_t State = 0;
};
std::vector<StalledMessage> StalledMessages(store::Tx& tx, int64_t until_ms);

}  // namespace quav::secretary::dal
