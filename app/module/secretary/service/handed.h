// The rows of what is handed to the secretary, and the store steps on them that the hand-over
// rules share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/api/model/secretary.h"
#include "server/pkg/handover/handover.h"

namespace quav::store {
class Tx;
}

namespace quav::secretary::service {

// A take-back's note, in characters after trimming.
inline constexpr size_t kMaxNote = 2000;

// One row of secretary_handed; 0 stands for NULL in the integers.
struct HandedRow {
  std::string ref, kind, title, note, session;
  int64_t state = 0;
  bool quiet = false;
  int64_t handedAt = 0, settledAt = 0, seen = 0;

  bool active() const { return state == 1 || state == 2; }
};

// What the secretary is told of an entry.
struct EntryWords {
  std::string kind, title, turn, session, object;
  int64_t version = 0;  // the object's version in the inbox item; 0 for none
};

// One thing that arrived for the person, as the hand-over rules decide it once per `seen`.
struct Arrival {
  std::string ref, session;
  std::string seen;     // its version: the key under which it is decided once
  std::string was;      // an older form of that version, also counted as decided; may be empty
  std::string changed;  // when it last changed, RFC 3339
  handover::Arrival what;
};

std::optional<HandedRow> GetHanded(store::Tx& tx, const std::string& ref);
// The oldest active row naming the session.
std::optional<HandedRow> HandedFor(store::Tx& tx, const std::string& session);
void PutHanded(store::Tx& tx, const HandedRow& row);
std::shared_ptr<api::Handed> PackHanded(const HandedRow& row);
// Stops following the row's session unless the secretary started it.
void LetGoHandedSession(store::Tx& tx, const HandedRow& row);

}  // namespace quav::secretary::service
