// The intercom family: messages that one session's agent sends to another session
// or into a group chat.

include "common.thrift"

enum MessageOutcome {
  UNSPECIFIED = 0,
  ACCEPTED = 1,
  DUPLICATE = 2,
}

// POST /intercom/v1/messages (intercom MessageSession)
struct MessageSessionRequest {
  1: WriteMeta write_meta
  2: string from_session_id
  3: string session_id
  4: string text
  6: optional string device_id
  7: optional bool reply_wanted
}

// One message between two sessions' agents
struct AgentMessage {
  1: string id
  2: string from_session_id
  3: string session_id
  4: optional string project_id
  6: MessageOutcome outcome
  7: string created_at
  8: bool reply_wanted
}

// The result of intercom MessageSession
struct MessageSessionResult {
  1: AgentMessage message
  2: Receipt receipt
}

// POST /intercom/v1/chat-messages (intercom PostToChat)
struct PostToChatRequest {
  1: WriteMeta write_meta
  2: string from_session_id
  3: string chat
  4: string body
  5: optional i64 topic
  6: optional string title
  7: optional string device_id
  8: optional string agent
  9: optional bool reply_wanted
  10: optional string adaptive_card
}

// The message that PostToChat wrote
struct ChatPost {
  1: string id
  2: string chat
  3: i64 seq
  4: i64 topic
  5: list<string> to
  6: MessageOutcome outcome
  7: string created_at
}

// The result of intercom PostToChat
struct PostToChatResult {
  1: ChatPost post
  2: Receipt receipt
}

// POST /intercom/v1/chat-cards (intercom UpdatePostedCard)
struct UpdatePostedCardRequest {
  1: WriteMeta write_meta
  2: string from_session_id
  3: string chat
  4: string message
  5: string adaptive_card
  6: string body
  7: optional string device_id
}

// The result of intercom UpdatePostedCard
struct UpdatePostedCardResult {
  1: string id
  2: string chat
  3: i64 seq
  4: i64 card_version
  5: Receipt receipt
}
