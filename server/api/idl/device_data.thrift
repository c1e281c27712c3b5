// Device data: what a device uploads and reports of its sessions, the device tree
// and other devices' session copies.

include "devices.thrift"
include "session.thrift"

// The caller's standing towards a Session's copy: it may read it, it may operate it, or it owns it
enum SessionCopyLevel {
  UNSPECIFIED = 0,
  READ = 1,
  OPERATE = 2,
  OWNER = 3,
}

// One message of one of the device's sessions
struct DeviceMessage {
  1: string session
  2: Message message
}

// Content the device no longer keeps
struct RemovedRecord {
  1: string kind
  2: string id
}

// One turn of one of the device's sessions
struct DeviceTurn {
  1: string session
  2: Turn turn
}

// One held request of one of the device's sessions
struct DeviceRequest {
  1: string session
  2: HeldRequest request
}

// One event of a session's run, such as a tool call, as the device uploads it
struct DeviceEvent {
  1: string id
  2: string session
  3: string runtime_id
  4: string turn_id
  5: i32 seq
  6: string type
  7: optional string tool
  8: optional string call_id
  9: optional string input
  10: optional string output
  11: bool output_truncated
  12: string created_at
}

// POST /sessions/v1/devices/:id/data (sessions UploadDeviceData)
struct UploadDeviceDataRequest {
  1: string id (path)
  3: list<Session> sessions
  4: list<DeviceMessage> messages
  5: list<RemovedRecord> removed
  6: optional list<DeviceTurn> turns
  7: optional list<DeviceRequest> requests
  8: optional list<DeviceEvent> events
}

// The result of sessions UploadDeviceData
struct UploadDeviceDataResult {
  1: i32 stored
  2: i32 removed
  3: list<SessionAck> acks
  4: optional list<RefusedRecord> refused
}

// How far the account server now holds one session's content
struct SessionAck {
  1: string session
  2: i64 messages
  3: i64 turns
  4: i64 requests
}

// One record that was left out for what it holds while the rest were stored
struct RefusedRecord {
  1: string kind
  2: string session
  3: string id
  4: string code
  5: string message
}

// The live status of one session as its device reports it
struct SessionStatusNow {
  1: string session
  2: SessionStatus status
  3: bool needs_you
  4: optional string last_activity
  5: optional i32 background
  6: optional Runtime runtime
}

// POST /sessions/v1/devices/:id/status (sessions ReportStatus)
struct ReportStatusRequest {
  1: string id (path)
  2: list<SessionStatusNow> sessions
}

// The result of sessions ReportStatus
struct ReportStatusResult {
  1: optional i64 keep_ms
}

// POST /sessions/v1/session-copies (sessions ListSessionCopies)
struct ListSessionCopiesRequest {
  /// a session, by id (se_…), once for each: 1 to 500 of them
  1: list<string> ids
}

// The account server's copy of one Session
struct SessionCopy {
  1: string session
  2: string device
  3: string title
  4: SessionState state
  5: SessionStatus status
  6: optional string uploaded_at
  7: optional string harness
}

// The result of sessions ListSessionCopies
struct ListSessionCopiesResult {
  1: list<SessionCopy> items
}

// A followed Session's live status
struct SessionStatusFrame {
  1: string device
  2: SessionStatusNow now
  3: optional bool device_online
}

// No record or operation refers to it
// The body of a "messages" feed hint
// A followed Session's content as its device uploaded it
struct SessionMessagesFrame {
  1: string device
  2: string session
  3: list<Message> messages
  4: list<Turn> turns
  5: list<HeldRequest> requests
  6: i64 messages_to
  7: i64 turns_to
  8: i64 requests_to
  9: optional i64 from
  10: optional Session record
  11: optional string uploaded_at
  12: optional bool reset
}

// GET /sessions/v1/devices/:id/sessions (sessions ListDeviceSessions)
struct ListDeviceSessionsRequest {
  1: string id (path)
  /// only the sessions of one Project, by id (pr_…)
  2: optional string project (query)
}

// The result of sessions ListDeviceSessions
struct ListDeviceSessionsResult {
  1: list<Session> items
  2: optional string uploaded_at
}

// GET /devices/v1/tree (devices ListTree)
struct ListTreeRequest {}

// One active device of the account with its sessions
struct TreeDevice {
  1: Device device
  3: list<Session> sessions
  4: optional list<SessionStatusNow> statuses
}

// The result of devices ListTree
// The account's tree
struct ListTreeResult {
  1: list<TreeDevice> devices
  2: optional string copy_synced_at
}

// GET /sessions/v1/copies/:session (sessions GetSessionCopy)
struct GetSessionCopyRequest {
  1: string session (path)
}

// The result of sessions GetSessionCopy
struct GetSessionCopyResult {
  1: Session session
  2: string device
  3: SessionCopyLevel level
  4: optional string uploaded_at
  5: optional SessionStatusNow status
  6: optional bool device_online
  7: optional i64 taken_back
}

// GET /sessions/v1/copies/:session/messages (sessions ListSessionCopyMessages)
struct ListSessionCopyMessagesRequest {
  1: string session (path)
  /// the messages after that seq, 0 or more
  2: optional i64 after (query)
  /// the most messages on one page, 1 to 500
  3: optional i32 limit (query)
  /// the latest page
  4: optional bool latest (query)
  /// with --latest: the latest page below that seq
  5: optional i64 before (query)
}

// The result of sessions ListSessionCopyMessages
struct ListSessionCopyMessagesResult {
  1: list<Message> items
  2: bool more
}

// GET /sessions/v1/copies/:session/turns (sessions ListSessionCopyTurns)
struct ListSessionCopyTurnsRequest {
  1: string session (path)
  /// the turns after that seq, 0 or more
  2: optional i64 after (query)
  /// the most turns on one page, 1 to 500
  3: optional i32 limit (query)
}

// The result of sessions ListSessionCopyTurns
struct ListSessionCopyTurnsResult {
  1: list<Turn> items
  2: bool more
}

// GET /sessions/v1/copies/:session/requests (sessions ListSessionCopyRequests)
struct ListSessionCopyRequestsRequest {
  1: string session (path)
  /// the held requests after that seq, 0 or more
  2: optional i64 after (query)
  /// the most held requests on one page, 1 to 500
  3: optional i32 limit (query)
  /// only the requests still open
  4: optional bool open (query)
}

// The result of sessions ListSessionCopyRequests
struct ListSessionCopyRequestsResult {
  1: list<HeldRequest> items
  2: bool more
}
