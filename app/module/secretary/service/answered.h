// The watches of replies wanted from the person, one a place, kept as "watch:<chat>:<topic>" in
// secretary_state with the JSON of the request told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/store/store.h"

namespace quav::secretary::service {

struct Watched {
  std::string Chat;
  int64_t Topic = 0;
  int64_t Last = 0;  // the last message of the request the secretary was told of
  bool Group = false;
  std::string With;  // the other person, or the group's name
  std::string TopicTitle;
  friend bool operator==(const Watched&, const Watched&) = default;
};

// What became of a watch: still open (neither), closed (a card; by a session of the person's
// when Session names it; NoReply: closed with no reply needed) or done (it goes, with no card).
struct Closed {
  bool Closed = false, NoReply = false, Done = false;
  std::string Session;
};

std::string WatchKey(const std::string& chat, int64_t topic);
// The stored JSON: "last" always comes before "with", so that the value holds `"last":N,`.
std::string WatchedJSON(const Watched& w);
// None for a text that is not a watch.
std::optional<Watched> ReadWatched(std::string_view text);
// Keeps the watch of its place, replacing the one there.
void WatchReply(store::Tx& tx, const Watched& w);

}  // namespace quav::secretary::service
