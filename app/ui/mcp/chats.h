// The chat tools: the secretary's reads and writes of the person's chats, a session's agent's in
// its owner's chats within its reach, the card tools and the slimming of cards in chat reads, and
// the guard that keeps the person's chat with themselves from the secretary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"

namespace quav::mcp {

// One URL path segment percent-escaped: everything but the unreserved characters.
std::string pathSegment(std::string_view s);
// The shared schema property of a card beside a message's body.
Json cardProp();

// The topic argument: a whole number above 0, refused "topic: the topic's number, its first
// message's seq".
int64_t topicArg(const Args& args);

// Every card text in the value (under adaptive_card) replaced, in place, by its version, submit
// actions and inputs.
void slimCards(Json& v);
// A get whose answer has its cards slimmed.
Json chatGet(const base::Context& ctx, const conn& c, std::string_view path,
             const client::Query& query);

// chat_update_card for a session's agent; chat_update_card and chat_submit for the secretary.
std::vector<Tool> sessionCardTools();
std::vector<Tool> secretaryCardTools();

// The secretary's chat tools: draft_reply, judge_candidate, chat_reply, chat_topic_join,
// chat_topic_leave, chat_topic_retitle, chat_mark, chats, chat, chat_topic and chat_members.
std::vector<Tool> secretaryChatTools();

// A session's agent's chat tools: chats, chat, chat_topic, chat_members, chat_send, start_chat
// and hand_back_message. Not wrapped by ownSession: the profile does that.
std::vector<Tool> sessionChatTools();

// Whether a chat (its JSON record) is the person's chat with themselves.
bool isSelfChat(const Json& chat);
// The tools with the self chat kept away: chats lists without it, and the guarded tools refuse a
// chat_id naming it as a missing chat.
std::vector<Tool> withoutSelfChat(std::vector<Tool> tools);

}  // namespace quav::mcp
