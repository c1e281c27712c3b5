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
  /// the sending session, by id (se_…)
  2: string from_session_id
  /// the session written to, by id (se_…)
  3: string session_id
  /// the message
  4: string text
  /// the device of the host that passed the request on (set by that host)
  6: optional string device_id
  /// asks the target's agent for a reply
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
  /// the sending session, by id (se_…)
  2: string from_session_id
  /// the group chat written to, by id
  3: string chat
  /// the message's text
  4: string body
  /// the topic to reply in, the seq of its first message; not with --title
  5: optional i64 topic
  /// the title of a new topic that the message starts; not with --topic
  6: optional string title
  /// the device of the host that passed it on (set by that host)
  7: optional string device_id
  /// the name of the sending session's Agent (set by the host that passed it on)
  8: optional string agent
  /// asks the members it is addressed to for a reply
  9: optional bool reply_wanted
  /// an Adaptive Card, as JSON text, beside the body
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
  /// the sending session, by id (se_…)
  2: string from_session_id
  /// the group chat of the message, by id
  3: string chat
  /// a message of the chat that the sending session wrote, by id
  4: string message
  /// the new Adaptive Card, as JSON text
  5: string adaptive_card
  /// the message's new text
  6: string body
  /// the device of the host that passed it on (set by that host)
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
