// What the chat views (chats_part.h) hand out and share: the secretary's views of the chat copy,
// the mark of a chat a person holds with themself, and the writes of a server's chat answer into
// the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/chats.h"

namespace quav::api {
struct Chat;
struct ChatMessage;
struct ChatReplyRequest;
struct ChatTopic;
}  // namespace quav::api

namespace quav::records::service {

class Listings;

// Marks a chat of two the person holds with themself as self; whether it marked it.
bool markSelf(api::Chat* chat, std::string_view person);

// Writes a topic a server answered into the server's chat copy, unless the copy holds a later
// one. Nothing without a feed position.
void topicThrough(Listings& listings, std::string_view server, const api::ChatTopic& topic,
                  int64_t now_ms);
// Writes a chat (keeping the copy's pin) and, when given, one of its messages into the copy.
// Both stamp their rows as touched at now_ms.
void chatThrough(Listings& listings, std::string_view server, const api::Chat& chat,
                 const api::ChatMessage* message, int64_t now_ms);

}  // namespace quav::records::service
