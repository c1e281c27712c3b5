// What the copy keeps of the account beside its feeds, each statement inside the caller's
// transaction: the people it was told of (records_people), and the usage turns pulled from the
// account server with where their pull stands (records_usage_turn, records_usage_pull).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/dal/record.h"

namespace quav::store {
class Tx;
}  // namespace quav::store

namespace quav::records::dal {

// Every person held for the server, in the table's order.
void EachPerson(store::Tx& tx, std::string_view server, const BodyFunc& fn);
// The person held under that id; none when none is.
std::optional<std::string> Person(store::Tx& tx, std::string_view server, std::string_view id);
// A held person of the ids: its id, body, when it was read (epoch milliseconds) and whether it
// was marked stale since; borrowed for the call.
struct HeldRow {
  std::string_view id;
  std::string_view body;
  int64_t read_at = 0;
  bool stale = false;
};
void PeopleOf(store::Tx& tx, std::string_view server, const std::vector<std::string>& ids,
              const std::function<void(const HeldRow&)>& fn);
// Keeps the person as read at now_ms, fresh.
void PutPerson(store::Tx& tx, std::string_view server, std::string_view id, std::string_view body,
               int64_t now_ms);
// Marks the people of the server stale (of every server for the empty one).
void MarkPeopleStale(store::Tx& tx, std::string_view server);

// Where the account's usage pull stands: the cursor of its next page and the time before which
// it is not pulled again; and when it was last pulled with that time (epoch milliseconds).
struct PullNext {
  std::string next;
  int64_t pull_after = 0;
};
std::optional<PullNext> PullNextOf(store::Tx& tx, std::string_view server,
                                   std::string_view account_id);
struct PullTimes {
  int64_t pulled_at = 0;
  int64_t pull_after = 0;
};
std::optional<PullTimes> PullTimesOf(store::Tx& tx, std::string_view server,
                                     std::string_view account_id);
// Keeps a usage turn, over the one of that session and turn.
void PutUsageTurn(store::Tx& tx, std::string_view server, std::string_view account_id,
                  std::string_view session_id, std::string_view turn_id, int64_t opened_at,
                  std::string_view body);
// Records a page of the pull: its next cursor and when it may be pulled again; a page the server
// found too soon keeps the last pull's time.
void PutUsagePull(store::Tx& tx, std::string_view server, std::string_view account_id,
                  std::string_view next, int64_t now_ms, int64_t pull_after, bool too_soon);
// The account's usage turns opened at or after since_ms.
void UsageTurns(store::Tx& tx, std::string_view server, std::string_view account_id,
                int64_t since_ms, const BodyFunc& fn);

}  // namespace quav::records::dal
