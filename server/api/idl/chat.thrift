// The chat family: the inbox, chats of two and group chats, their messages, topics,
// pictures and search.

include "common.thrift"
include "devices.thrift"
include "identity.thrift"
include "webhook.thrift"

enum InboxState {
  UNSPECIFIED = 0,
  UNREAD = 1,
  READ = 2,
  DONE = 3,
  SNOOZED = 5,
}

enum InboxReason {
  UNSPECIFIED = 0,
  MESSAGE = 5,
  INVITATION = 8,
  JOIN_REQUEST = 9,
  HOOK = 10,
  LOGIN_RELEASED = 11,
  FLOW = 12,
  ORG_DISSOLVED = 13,
  LOGIN_DISPLACED = 14,
  REPLY_WANTED = 15,
  HELD_REQUEST = 16,
  GROUP_REMOVED = 17,
  DEVICE_CHECK = 18,
  HARNESS_DOWN = 19,
  LIFECYCLE = 20,
}

enum InboxKind {
  UNSPECIFIED = 0,
  CHAT = 1,
  INVITATION = 2,
  JOIN_REQUEST = 3,
  JOIN_ANSWER = 4,
  FLOW_STEP = 5,
  FLOW_FAILED = 6,
  HELD_REQUEST = 7,
  DEVICE_CHECK = 8,
  HARNESS_DOWN = 9,
  HOOK = 10,
  LIFECYCLE = 11,
  LOGIN_DISPLACED = 12,
  LOGIN_RELEASED = 13,
  ORG_DISSOLVED = 14,
  GROUP_REMOVED = 15,
}

enum ChatEventKind {
  UNSPECIFIED = 0,
  CREATED = 1,
  ADDED = 2,
  REMOVED = 3,
  LEFT = 4,
  RENAMED = 5,
  MANAGER = 6,
  SETTINGS = 7,
  DISSOLVED = 8,
  ADMIN = 9,
}

enum GroupWho {
  UNSPECIFIED = 0,
  MEMBERS = 1,
  ADMINS = 2,
}

enum SearchHitKind {
  UNSPECIFIED = 0,
  MESSAGE = 3,
}

// The body of the chat feed's records of kind "org": one organization the caller is in
struct SyncedOrg {
  1: string id
  2: string slug
  3: bool owner
  4: optional OrgRole role
}

// An object of the caller's that an event touched
struct InboxObject {
  1: string kind
  2: string id
  3: string title
}

// What happened to objects of the caller's
struct InboxLifecycle {
  1: InboxObject object
  2: optional list<InboxObject> more
  3: optional string org
  4: optional string project
  5: optional string subject
  6: string event
  7: optional string actor
  8: optional string by_agent
  9: optional bool by_secretary
  10: optional bool operator
  11: string at
  12: optional string restore
  13: optional string restore_until
  14: optional map<string,i32> with
}

// One entry of the caller's inbox
struct InboxItem {
  1: string id
  4: string title
  5: list<InboxReason> reasons
  6: InboxState state
  7: optional string snoozed_until
  8: string last_actor
  9: string updated_at
  10: string state_at
  11: optional string chat
  12: optional string with
  16: optional string invitation
  17: optional string join_request
  19: optional string flow_run
  20: optional string flow_node
  21: optional string session
  22: optional string adaptive_card
  23: optional HookFacts hook_facts
  24: optional string object
  25: optional i64 version
  26: optional i32 events
  27: optional string device
  28: optional DeviceCheck device_check
  29: optional InboxLifecycle lifecycle
  30: optional InboxKind kind
  31: optional bool ask
}

// GET /chat/v1/inbox (chat ListInbox)
struct ListInboxRequest {
  /// lists only the items in that state
  1: optional InboxState state (query)
  /// continues an earlier listing at the point its next_cursor gave
  3: optional string cursor (query)
  /// the most items on one page
  4: optional i32 limit (query)
}

// The result of chat ListInbox
struct ListInboxResult {
  1: list<InboxItem> items
  2: PageInfo page
  3: i64 unread
}

// GET /chat/v1/inbox/summary (chat GetInboxSummary)
struct GetInboxSummaryRequest {}

// The result of chat GetInboxSummary
struct GetInboxSummaryResult {
  1: i64 unread
  3: string as_of
}

// POST /chat/v1/inbox/mark (chat MarkInbox)
struct MarkInboxRequest {
  /// an item to mark, by id, once for each; or --all
  1: optional list<string> ids
  /// every item of the inbox
  2: optional bool all
  /// the state set
  4: InboxState state
  /// how long a snoozed item sleeps, 5 to 43200 minutes; absent: your inbox.snooze_for
  5: optional i32 snooze_minutes
}

// The result of chat MarkInbox
struct MarkInboxResult {
  1: list<InboxItem> items
  2: i64 marked
  3: i64 unread
}

// One chat as the caller sees it
struct Chat {
  1: string id
  2: string with
  3: string started_at
  4: string last_at
  5: i64 message_count
  6: i64 read_seq
  7: i64 with_read_seq
  8: i64 unread
  9: optional ChatMessage last
  10: bool writable
  11: optional bool group
  12: optional string title
  13: optional string org
  14: optional string manager
  15: optional list<ChatMember> members
  16: optional string pinned_at
  17: optional bool self
  18: optional GroupWho who_adds
  19: optional GroupWho who_edits
  20: optional string dissolved_at
  21: optional string dissolved_by
  22: optional string topic_name
  23: optional i64 unread_mentions
}

// One member of a group chat
struct ChatMember {
  1: string member
  2: i64 read_seq
  3: string joined_at
  4: i64 last_seq
  7: optional ChatReplyRequest reply
  8: optional bool admin
  9: optional i64 channel_seq
}

// Messages that want a member's reply
struct ChatReplyRequest {
  1: i64 from_seq
  2: i64 last_seq
  3: string state
}

// One message of a chat
struct ChatMessage {
  1: string id
  2: i64 seq
  3: string author
  4: string at
  5: optional string body
  6: optional string retracted_by
  7: optional bool by_secretary
  9: optional list<string> to
  10: optional bool declined
  12: optional i64 topic
  13: optional string title
  14: optional string by_session
  15: optional string by_agent
  16: optional list<ChatImage> images
  17: optional bool reply_wanted
  18: optional string adaptive_card
  19: optional i64 card_version
  20: optional ChatSubmission submission
  21: optional HookFacts hook_facts
  22: optional ChatEvent event
}

// The change of a group that a message records
struct ChatEvent {
  1: ChatEventKind kind
  2: optional list<string> members
  3: optional string title
  4: optional GroupWho who_adds
  5: optional GroupWho who_edits
  6: optional bool admin
}

// A member's press of a submit action of a card
struct ChatSubmission {
  1: string of
  2: i64 version
  3: string action
  4: optional string verb
  5: optional string data
}

// One picture in a chat
struct ChatImage {
  1: string id
  2: string media_type
  3: i64 size
  4: optional string name
}

// One member of a group in one topic
struct ChatTopicMember {
  1: string member
  2: bool joined
  3: i64 last_seq
  4: optional ChatReplyRequest reply
}

// How far one member has read a topic
struct ChatTopicRead {
  1: string member
  2: i64 read_seq
}

// One topic of a group chat
struct ChatTopic {
  1: string chat
  2: i64 seq
  3: optional string title
  4: string author
  5: string started_at
  6: string last_at
  7: i64 last_seq
  8: i64 replies
  9: list<string> repliers
  10: list<ChatTopicMember> members
  11: bool joined
  12: i64 unread
  13: optional ChatMessage first
  14: optional list<ChatMessage> last
  15: optional i64 unread_mentions
  16: optional list<ChatTopicRead> reads
}

// POST /chat/v1/chats (chat StartChat)
struct StartChatRequest {
  /// the username of a member of your organizations, or your own for a chat with yourself
  1: string with
}

// The result of chat StartChat
struct StartChatResult {
  1: Chat chat
  2: bool started
}

// GET /chat/v1/chats (chat ListChats)
struct ListChatsRequest {}

// The result of chat ListChats
struct ListChatsResult {
  1: list<Chat> items
}

// GET /chat/v1/chats/:id (chat GetChat)
struct GetChatRequest {
  1: string id (path)
  /// the messages after that seq
  2: optional i64 after (query)
  /// bounds how many messages come
  3: optional i32 limit (query)
  /// the latest messages
  4: optional bool latest (query)
  /// the messages before that seq
  5: optional i64 before (query)
}

// The result of chat GetChat
struct GetChatResult {
  1: Chat chat
  2: list<ChatMessage> messages
}

// POST /chat/v1/chats/:chat/messages (chat SendChatMessage)
struct SendChatMessageRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// the message's text in Markdown; with a card, the card's text
  3: string body
  /// writes it as your secretary's (refused in a chat with yourself)
  4: optional bool as_secretary
  /// in a group, the topic to reply in, by the seq of its first message
  5: optional i64 topic
  /// in a group, the title of a topic that the message starts
  6: optional string title
  /// the id of a picture you attached to this chat and have not yet sent, once for each
  7: optional list<string> images
  /// asks the members it is addressed to for a reply (refused in a chat with yourself)
  8: optional bool reply_wanted
  /// an Adaptive Card, as JSON text, shown beside the body
  9: optional string adaptive_card
}

// POST /chat/v1/chats/:chat/images (chat AttachChatImage)
struct AttachChatImageRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  3: binary data
  4: optional string name
}

// The result of chat AttachChatImage
struct AttachChatImageResult {
  1: ChatImage image
  2: Receipt receipt
}

// GET /chat/v1/chats/:chat/images/:image (chat ReadChatImage)
struct ReadChatImageRequest {
  1: string chat (path)
  2: string image (path)
}

// The result of chat ReadChatImage
struct ReadChatImageResult {
  1: ChatImage image
  2: binary data
}

// POST /chat/v1/chats/:chat/reply-request (chat MarkReplyRequest)
struct MarkReplyRequestRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// in a group, the topic of the request, by the seq of its first message
  3: optional i64 topic
  /// "no_reply" or "declined" closes it; "working", "person" and "answered" are set by your
  /// secretary's host
  4: string state
  /// with declined, why, as the asker will read it, posted as your secretary's message
  5: optional string note
}

// POST /chat/v1/chats/:chat/messages/:message/retract (chat RetractChatMessage)
struct RetractChatMessageRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  3: string message (path)
}

// POST /chat/v1/chats/:chat/messages/:message/submit (chat SubmitChatCard)
struct SubmitChatCardRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  3: string message (path)
  /// the card's version as you read it
  4: i64 version
  /// the action's key
  5: string action
  /// the action's verb
  6: optional string verb
  /// the values entered, by input id, as JSON text
  7: optional string data
  /// presses it as your secretary
  8: optional bool as_secretary
}

// POST /chat/v1/chats/:chat/messages/:message/card (chat UpdateChatCard)
struct UpdateChatCardRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  3: string message (path)
  /// the new Adaptive Card, as JSON text
  4: string adaptive_card
  /// the message's new text
  5: string body
}

// POST /chat/v1/chats/groups (chat CreateGroupChat)
struct CreateGroupChatRequest {
  1: WriteMeta write_meta
  /// the organization the group belongs to, by its slug
  2: string org
  /// a first member, by username, each a member of that organization, once for each
  3: list<string> members
  /// the group's title, one line
  4: optional string title
}

// POST /chat/v1/chats/:chat/members (chat AddChatMembers)
struct AddChatMembersRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// a member to add, by username, once for each
  3: list<string> members
  /// the members added also see the group's messages from its start
  4: optional bool from_start
}

// POST /chat/v1/chats/:chat/members/remove (chat RemoveChatMember)
struct RemoveChatMemberRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// the member to take out, by username
  3: string member
}

// POST /chat/v1/chats/:chat/leave (chat LeaveChat)
struct LeaveChatRequest {
  1: WriteMeta write_meta
  2: string chat (path)
}

// POST /chat/v1/chats/:chat/retitle (chat RetitleChat)
struct RetitleChatRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// the group's new title
  3: string title
}

// POST /chat/v1/chats/:chat/admins (chat SetGroupAdmin)
struct SetGroupAdminRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// a person present in the group and not its owner, by username
  3: string member
  /// true makes the member an admin, false a member again
  4: bool admin
}

// POST /chat/v1/chats/:chat/transfer (chat TransferGroupChat)
struct TransferGroupChatRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// a person present in the group other than you, by username, who becomes its owner
  3: string to
}

// POST /chat/v1/chats/:chat/dissolve (chat DissolveGroupChat)
struct DissolveGroupChatRequest {
  1: WriteMeta write_meta
  2: string chat (path)
}

// POST /chat/v1/chats/:chat/settings (chat SetGroupChat)
struct SetGroupChatRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  /// who may add members
  3: optional GroupWho who_adds
  /// who may rename the group
  4: optional GroupWho who_edits
}

// The result of chat CreateGroupChat
// The result of chat AddChatMembers
// The result of chat RemoveChatMember
// The result of chat LeaveChat
// The result of chat RetitleChat
// The result of chat TransferGroupChat
// The result of chat SetGroupAdmin
// The result of chat SetGroupChat
// The result of chat DissolveGroupChat
struct GroupChatResult {
  1: Chat chat
}

// The result of chat SendChatMessage
// The result of chat RetractChatMessage
// The result of chat SubmitChatCard
// The result of chat UpdateChatCard
// The result of chat MarkReplyRequest
struct ChatWriteResult {
  1: Chat chat
  2: ChatMessage message
  3: optional list<string> not_live
}

// GET /chat/v1/chats/:chat/topics (chat ListChatTopics)
struct ListChatTopicsRequest {
  1: string chat (path)
  /// lists the topics last active before that last_seq
  2: optional i64 before (query)
  /// bounds how many topics come
  3: optional i32 limit (query)
}

// The result of chat ListChatTopics
struct ListChatTopicsResult {
  1: Chat chat
  2: list<ChatTopic> topics
  3: bool more
}

// GET /chat/v1/chats/:chat/topics/:seq (chat GetChatTopic)
struct GetChatTopicRequest {
  1: string chat (path)
  2: i64 seq (path)
  /// the messages after that seq
  3: optional i64 after (query)
  /// bounds how many messages come
  4: optional i32 limit (query)
  /// the latest messages
  5: optional bool latest (query)
  /// the messages before that seq
  6: optional i64 before (query)
}

// The result of chat GetChatTopic
struct GetChatTopicResult {
  1: Chat chat
  2: ChatTopic topic
  3: list<ChatMessage> messages
}

// POST /chat/v1/chats/:chat/topics/:seq/join (chat JoinChatTopic)
// POST /chat/v1/chats/:chat/topics/:seq/leave (chat LeaveChatTopic)
struct ChatTopicRequest {
  1: string chat (path)
  2: i64 seq (path)
}

// POST /chat/v1/chats/:chat/topics/:seq/retitle (chat RetitleChatTopic)
struct RetitleChatTopicRequest {
  1: WriteMeta write_meta
  2: string chat (path)
  3: i64 seq (path)
  /// the topic's new title, one line
  4: string title
}

// The result of chat JoinChatTopic
// The result of chat LeaveChatTopic
// The result of chat RetitleChatTopic
struct ChatTopicResult {
  1: ChatTopic topic
}

// POST /chat/v1/chats/:chat/read (chat ReadChat)
struct ReadChatRequest {
  1: string chat (path)
  /// the message the read marker moves to, by seq (the last message when absent); it never moves
  /// back
  2: optional i64 seq
  /// in a group, reads that topic, by the seq of its first message
  3: optional i64 topic
  /// in a group, reads the group's channel, the first messages of its topics; not with --topic
  4: optional bool channel
}

// The result of chat ReadChat
struct ReadChatResult {
  1: Chat chat
}

// POST /chat/v1/chats/:chat/pin (chat PinChat)
// POST /chat/v1/chats/:chat/unpin (chat UnpinChat)
struct PinChatRequest {
  1: string chat (path)
}

// The result of chat PinChat
// The result of chat UnpinChat
struct PinChatResult {
  1: Chat chat
}

// GET /records/v1/search (records Search)
struct SearchRequest {
  /// words to find, phrases in double quotes, and words with a leading "-" that a hit must not hold
  1: string query (query)
}

// One chat message found
struct SearchHit {
  1: SearchHitKind kind
  2: optional string org
  5: optional i64 seq
  6: optional string chat
  7: optional string message
  8: string title
  9: optional string with
  10: string snippet
  11: string actor
  12: string at
  13: optional i64 topic
  14: optional string topic_title
}

// The result of records Search
struct SearchResult {
  1: list<SearchHit> items
  2: optional string copy_synced_at
  3: optional bool partial
}
