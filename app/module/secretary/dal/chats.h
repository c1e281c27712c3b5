// Access to the chat messages whose reply requests the secretary was told of
// (secretary_chat_told): each told once, and open while the secretary works on a reply there.
// Every operation runs inside the caller's transaction; writes only inside a write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// Notes the message told, open, unless it was told already.
void TellChat(store::Tx& tx, std::string_view chat, int64_t seq, int64_t at, int64_t topic);
bool ChatTold(store::Tx& tx, std::string_view chat, int64_t seq);
// Whether a reply request of the place is open.
bool ChatOpen(store::Tx& tx, std::string_view chat, int64_t topic);
// Closes the open requests of a place.
void CloseChat(store::Tx& tx, std::string_view chat, int64_t topic);

// A place with open requests, and the last message told there.
struct OpenChat {
  std::string Chat;
  int64_t Topic = 0, Seq = 0;
};
// By place; by when the place was first told.
std::vector<OpenChat> OpenChats(store::Tx& tx);
std::vector<OpenChat> OpenChatsByTime(store::Tx& tx);

}  // namespace quav::secretary::dal
