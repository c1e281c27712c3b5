// What the secretary's candidates need of the chats: the messages of a watched chat after its
// cursor, as the records copy has them, and the rule that admits one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quav::api {
struct ChatMessage;
}

namespace quav::secretary::service {

// The watched chats, as the choices give them.
struct Watch {
  std::string Mode;                                    // off, observe or auto
  std::vector<std::string> Chats;                      // in the order they first appear
  std::map<std::string, std::vector<int64_t>> Topics;  // by chat; 0 for the whole chat
  int64_t Budget = 0;                                  // candidates given in any 24 hours
};

// Whether the message of a group chat is a candidate: it has a body, is by another person (not
// a secretary, an agent, a session or a hook, and not declined), not to the person (me), and in
// a watched topic (0 in topics watches them all).
bool Admitted(const api::ChatMessage& m, const std::string& me, const std::vector<int64_t>& topics);

}  // namespace quav::secretary::service
