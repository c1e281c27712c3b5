// The secretary family: the secretary's state, hand-overs, followed sessions, holds
// and drafts.

include "common.thrift"
include "session.thrift"

enum SecretaryState {
  UNSPECIFIED = 0,
  READY = 1,
  OFF = 2,
  UNAVAILABLE = 3,
  ELSEWHERE = 4,
  CLAIMING = 5,
}

enum HandedState {
  UNSPECIFIED = 0,
  QUEUED = 1,
  WITH = 2,
  RETURNED = 3,
  TAKEN = 4,
}

// A session the secretary follows
struct FollowedSession {
  1: string session_id
  2: bool started
  3: string since
  4: optional list<string> owns
}

// The secretary as this host sees it
struct Secretary {
  1: SecretaryState state
  2: optional string reason
  3: optional string harness
  4: string allow
  5: optional SessionSummary session
  6: list<string> tools
  7: list<Handed> handed
  8: optional string inbox_host
  9: bool this_inbox_host
  10: list<string> following
  11: optional string last_turn_at
  12: optional string rotate_idle
  13: optional i64 context_tokens
  16: list<FollowedSession> followed
  18: optional string host_session
  19: optional bool host_online
  20: optional string handover_draft
  21: optional SecretaryHolds host_holds
  22: optional list<HeldDraft> drafts
  23: optional list<SecretaryCandidate> candidates
  24: optional string host_state
}

// A message to nobody in a group chat the secretary watches, admitted by rule and given to it as a
// low-priority card, with what it judged of it
struct SecretaryCandidate {
  1: string chat
  2: i64 seq
  3: optional i64 topic
  4: string place
  5: optional string topic_title
  6: string author
  7: string body
  8: string state
  9: string mode
  10: optional string decision
  11: optional string reason
  12: string at
  13: optional string decided_at
}

// POST /secretary/v1/candidates/judge (secretary JudgeCandidate)
struct JudgeCandidateRequest {
  1: WriteMeta write_meta
  /// the chat of the candidate, by id
  2: string chat
  /// the candidate message's seq in that chat
  3: i64 seq
  /// "act" or "ignore"
  4: string decision
  /// says why, 1 to 500 characters
  5: string reason
}

// The result of secretary JudgeCandidate
struct JudgeCandidateResult {
  1: SecretaryCandidate candidate
  2: Receipt receipt
}

// A followed session, as the secretary's holds list it
struct HeldFollow {
  1: string session_id
  2: string why
  3: optional SessionStatus status
  4: string since
}

// A reply that the secretary drafted for the person to send in a place: one draft a place, a new
// one replacing it
struct HeldDraft {
  1: string chat
  2: optional i64 topic
  3: string body
  4: optional string note
  5: string at
  6: optional bool reply_wanted
}

// POST /secretary/v1/reply-draft (secretary DraftReply)
struct DraftReplyRequest {
  1: WriteMeta write_meta
  /// the chat the draft is for, by id
  2: string chat
  /// in a group, the topic, by the seq of its first message
  3: optional i64 topic
  /// the reply's text
  4: string body
  /// a note to you beside the draft, at most 500 characters
  5: optional string note
  /// marks a reply that asks its reader to answer
  6: optional bool reply_wanted
}

// The result of secretary DraftReply
struct DraftReplyResult {
  1: HeldDraft draft
  2: Receipt receipt
}

// POST /secretary/v1/reply-draft/discard (secretary DiscardReplyDraft)
struct DiscardReplyDraftRequest {
  1: WriteMeta write_meta
  /// the chat whose draft is discarded, by id
  2: string chat
  /// in a group, the topic whose draft is discarded, by the seq of its first message
  3: optional i64 topic
}

// The result of secretary DiscardReplyDraft
struct DiscardReplyDraftResult {
  1: optional HeldDraft draft
  2: Receipt receipt
}

// An object that a followed worker session owns
struct HeldOwned {
  1: string object
  2: string kind
  3: string worker
  4: string at
  5: optional i64 read_to
  6: optional string name
}

// One event of an inbox item passed through to the worker session that owns its object, rather than
// given to the secretary
struct HeldPassed {
  1: string item
  2: string kind
  3: string version
  4: string worker
  5: string object
  6: string title
  7: string text
  8: string state
  9: string at
  10: optional bool answered
  11: optional HeldBack back
}

// A passed item handed back
struct HeldBack {
  1: string reason
  2: string at
  3: optional bool auto
}

// What the secretary holds, as the device that hosts it reports it to the account
struct SecretaryHolds {
  1: list<Handed> handed
  2: list<HeldFollow> followed
  3: list<HeldDraft> drafts
  4: optional i32 left_out
  5: optional string device
  6: optional string at
  7: optional list<HeldOwned> owned
  8: optional list<HeldPassed> passed
}

// POST /secretary/v1/handover-draft (secretary DraftHandover)
struct DraftHandoverRequest {
  1: WriteMeta write_meta
  /// the drafted hand-over rules, in the form that the setting secretary.hand_rules takes: a JSON
  /// array of rules such as [{"words":["invoice"],"then":"hand"}]
  2: string rules
}

// POST /secretary/v1/handover-draft/discard (secretary DiscardHandoverDraft)
struct DiscardHandoverDraftRequest {
  1: WriteMeta write_meta
}

// The result of secretary DraftHandover
// The result of secretary DiscardHandoverDraft
struct HandoverDraftResult {
  1: optional string rules
  2: Receipt receipt
}

// POST /secretary/v1/reply (secretary Reply)
struct ReplyRequest {
  1: WriteMeta write_meta
  /// "chat", the one kind taken
  2: string kind
  /// the chat to reply in, by id
  5: optional string chat
  /// the message's text
  7: string body
  /// in a group, the topic, by the seq of its first message
  8: optional i64 topic
  /// in a group, starts a new topic of this title
  9: optional string title
  /// marks a reply that asks its reader to answer
  10: optional bool reply_wanted
  /// an Adaptive Card as JSON text, shown beside the body, which stays the message's text
  11: optional string adaptive_card
}

// The result of secretary Reply
struct ReplyResult {
  1: string sent
  2: Receipt receipt
}

// POST /secretary/v1/rotate (secretary RotateSecretary)
struct RotateSecretaryRequest {
  1: WriteMeta write_meta
}

// The result of secretary RotateSecretary
struct RotateSecretaryResult {
  1: Secretary secretary
  2: string handoff
  3: Receipt receipt
}

// POST /secretary/v1/dispatch (secretary Dispatch)
struct DispatchRequest {
  1: WriteMeta write_meta
  /// the session to start
  2: CreateSessionRequest session
  /// what the session is briefed with: its first message
  3: string brief
  /// places it in a subject, by id (sj_…)
  4: optional string subject_id
  /// what the session owns, once for each: a pull request or issue written owner/repo#N, or a group
  /// topic written chat:CHAT:TOPIC
  5: optional list<string> owns
  /// a repository of the subject, OWNER/NAME, which needs --subject-id
  6: optional string repo
}

// The result of secretary Dispatch
struct DispatchResult {
  1: string session_id
  2: bool briefed
  3: Receipt receipt
  4: optional string brief
}

// POST /secretary/v1/follow (secretary Follow)
struct FollowRequest {
  1: WriteMeta write_meta
  /// the session to follow, by id (se_…)
  2: string session_id
  /// ends the follow
  3: optional bool stop
  /// follow only until its next finished turn
  4: optional bool once
  /// what the session owns, once for each: a pull request or issue written owner/repo#N, or a group
  /// topic written chat:CHAT:TOPIC
  5: optional list<string> owns
}

// The result of secretary Follow
struct FollowResult {
  1: list<string> following
  2: Receipt receipt
}

// POST /secretary/v1/inbox-host (secretary MakeInboxHost)
// Names this device as the host of the account's secretary, in the account's setting
struct MakeInboxHostRequest {}

// The result of secretary MakeInboxHost
struct MakeInboxHostResult {
  1: Secretary secretary
}

// An entry handed to the secretary
struct Handed {
  1: string ref
  2: string kind
  3: string title
  4: HandedState state
  5: optional string note
  6: string handed_at
  7: optional string settled_at
  8: optional string session
}

// POST /secretary/v1/handed (secretary HandToSecretary)
struct HandToSecretaryRequest {
  1: WriteMeta write_meta
  /// an inbox item or a session, by its id
  2: string ref
  /// the secretary takes it without being told of it
  3: optional bool quiet
}

// The result of secretary HandToSecretary
struct HandToSecretaryResult {
  1: Handed handed
  2: Receipt receipt
}

// POST /secretary/v1/handed/take (secretary TakeBack)
struct TakeBackRequest {
  1: WriteMeta write_meta
  /// what was handed, an inbox item or a session, by its id
  2: string ref
  /// goes with the take-back, for the secretary to read
  3: optional string note
}

// The result of secretary TakeBack
struct TakeBackResult {
  1: Handed handed
  2: Receipt receipt
}

// POST /secretary/v1/hand-back (secretary HandBackMessage)
// A worker session hands back a chat message that was passed through to it
struct HandBackMessageRequest {
  1: WriteMeta write_meta
  /// the worker session, by id (se_…)
  2: string session_id
  /// the chat of the message, by id
  3: string chat
  /// the message's seq in that chat
  4: i64 seq
  /// says why, 1 to 500 characters
  5: string reason
}

// The result of secretary HandBackMessage
struct HandBackMessageResult {
  1: Receipt receipt
}

// GET /secretary/v1/secretary (secretary GetSecretary)
struct GetSecretaryRequest {}

// The result of secretary GetSecretary
struct GetSecretaryResult {
  1: Secretary secretary
}

// GET /secretary/v1/wait (secretary WaitSecretary)
struct WaitSecretaryRequest {
  /// the secretary's change mark you last saw; the answer comes as soon as the mark differs
  1: optional i64 after (query)
  /// the longest wait in milliseconds, 0 to 30000
  2: optional i32 wait_ms (query)
}

// The result of secretary WaitSecretary
struct WaitSecretaryResult {
  1: i64 mark
}

// POST /secretary/v1/secretary/open (secretary OpenSecretary)
struct OpenSecretaryRequest {
  1: WriteMeta write_meta
}

// The result of secretary OpenSecretary
struct OpenSecretaryResult {
  1: Secretary secretary
  2: Receipt receipt
}
