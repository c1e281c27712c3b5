// What is handed to the secretary as its parts share it: the rows (the dal's), what the secretary
// is told of an entry and what arrives for the hand-over rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/module/secretary/dal/handed.h"
#include "server/api/model/secretary.h"
#include "server/pkg/handover/handover.h"

namespace quav::store {
class Tx;
}

namespace quav::secretary::service {

// A take-back's note, in characters after trimming.
inline constexpr size_t kMaxNote = 2000;

using dal::HandedRow;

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

using dal::GetHanded;
using dal::HandedFor;
using dal::LetGoHandedSession;
using dal::PutHanded;
std::shared_ptr<api::Handed> PackHanded(const HandedRow& row);

}  // namespace quav::secretary::service
