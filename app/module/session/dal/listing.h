// The session list: sessions in some states, narrowed by a filter, newest first and paged by key
// set. Runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The filter of a session list; an empty text or a false field does not filter.
struct Filter {
  std::string Workdir{};
  std::string Subject{};  // when set, NewChat is ignored
  std::string Agent{};
  bool NewChat = false;   // only sessions in no subject
  std::string Purpose{};  // with ByPurpose; '' is the person's own sessions
  bool ByPurpose = false;
  bool Automated = false;  // only sessions an automation made
};

// Where a page ends: the creation time (epoch milliseconds) and id of its last session.
struct ListKey {
  int64_t CreatedAt = 0;
  std::string ID;
};

// Up to `limit` sessions in one of the states, newest first and, among sessions made in the same
// millisecond, by id; after a key, those that follow it in that order. No states, no sessions.
std::vector<model::Session> List(store::Tx& tx, const std::vector<model::State>& states,
                                 const std::optional<ListKey>& after, int64_t limit,
                                 const Filter& filter);

}  // namespace quav::session::dal
