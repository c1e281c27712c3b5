// What the secretary holds on the device that hosts it, as one bounded snapshot for the account
// server, and the records of it kept in secretary_state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_json.h"

namespace quav::api {
struct HeldPassed;
struct SecretaryHolds;
}  // namespace quav::api

namespace quav::store {
class Tx;
}

namespace quav::secretary::service {

// Entries a list of the snapshot holds as read, and the bound of its JSON.
inline constexpr size_t kHeldListed = 200;
inline constexpr size_t kHeldBytes = 131072;

// A message a worker handed back: stored under "back:" + item + "@" + version.
struct HandedBack {
  std::string worker, object;
  int64_t seq = 0;
  std::string reason;
  int64_t at = 0;  // Unix ms
  bool told = false;
  bool automatic = false;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"worker", &HandedBack::worker},
      base::record_json::Member{"object", &HandedBack::object},
      base::record_json::Member{"seq", &HandedBack::seq},
      base::record_json::Member{"reason", &HandedBack::reason},
      base::record_json::Member{"at", &HandedBack::at},
      base::record_json::Member{"told", &HandedBack::told, base::record_json::kOmitEmpty},
      base::record_json::Member{"auto", &HandedBack::automatic, base::record_json::kOmitEmpty}};
};

// The take-over waiting to be told to the secretary: stored under "taken-over".
struct TakenOver {
  std::string from, mark, text;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"from", &TakenOver::from},
                 base::record_json::Member{"mark", &TakenOver::mark},
                 base::record_json::Member{"text", &TakenOver::text}};
};

// One passed event as the snapshot lists it and a take-over writes it back.
struct PassedRow {
  std::string item, kind, version, worker, object, title, text;
  int64_t state = 0;  // 1 waiting, 2 given, 3 not given
  int64_t at = 0;
  bool answered = false;
  std::optional<HandedBack> back;
};

// The first n characters of the text.
std::string Cut(std::string_view text, size_t n);

// The passed events the snapshot carries: those handed back and not yet told, those waiting,
// and the messages given and not answered. Each of the first kHeldListed is given to `listed`
// while it has room (it answers whether it has room for more); those after it has none are only
// counted. Answers how many qualified, and how many of the first kHeldListed found no room.
std::pair<size_t, size_t> HeldPassed(
    store::Tx& tx, const std::function<bool(std::shared_ptr<api::HeldPassed>)>& listed);

// The rows as a take-over writes them: an (item, version) or a key already here stays.
void PutPassed(store::Tx& tx, const std::vector<PassedRow>& rows);

// Trims the snapshot to kHeldBytes of JSON, one element at a time, and gives that JSON.
std::string Bounded(api::SecretaryHolds& holds, int64_t left_out);

}  // namespace quav::secretary::service
