// The sessions family: what the account knows of its sessions across devices (meta,
// board, pins, labels), session ops between devices, device calls and usage.

include "common.thrift"
include "question.thrift"
include "session.thrift"

enum WorkStatus {
  UNSPECIFIED = 0,
  TODO = 1,
  IN_PROGRESS = 2,
  IN_REVIEW = 3,
  DONE = 4,
  CANCELLED = 5,
} (from_string)

// A session's meta as the account server keeps it, at the level of the caller who reads it: where
// the session is placed, whose it is, and how its work stands
struct SessionMeta {
  1: string session
  2: string device
  3: string owner
  4: string agent
  5: string assigned_by
  6: string project
  7: string subject
  9: WorkStatus work_status
  10: list<string> labels
  11: string version
  12: string created_at
  13: string updated_at
  14: bool can_operate
  15: bool can_edit
  16: optional string automation
}

// GET /sessions/v1/sessions/:id (sessions GetSessionMeta)
struct GetSessionMetaRequest {
  1: string id (path)
}

// The result of sessions GetSessionMeta
struct GetSessionMetaResult {
  1: SessionMeta meta
  2: optional string copy_synced_at
}

// GET /sessions/v1/subjects/:id/sessions (sessions ListSubjectSessions)
struct ListSubjectSessionsRequest {
  1: string id (path)
  2: optional string cursor (query)
  3: optional i32 limit (query)
}

// One session of a listing: its meta and what its device's copy shows of it
struct SubjectSession {
  1: SessionMeta meta
  6: optional SessionShown shown
}

// What the uploaded copy of a session on its device shows of it
struct SessionShown {
  1: string title
  2: SessionState state
  3: optional string harness
  4: optional SessionStatus status
  5: optional string purpose
  6: optional SessionFlowStep flow_step
  7: optional string opened_at
}

// The result of sessions ListSubjectSessions
struct ListSubjectSessionsResult {
  1: list<SubjectSession> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// GET /sessions/v1/sessions (sessions ListSessionMeta)
struct ListSessionMetaRequest {
  1: optional string project (query)
  2: optional string subject (query)
  3: optional WorkStatus work_status (query)
  4: optional string label (query)
  5: optional string agent (query)
  6: optional string owner (query)
  7: optional string cursor (query)
  8: optional i32 limit (query)
  10: optional string automation (query)
}

// The result of sessions ListSessionMeta
struct ListSessionMetaResult {
  1: list<SubjectSession> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// PATCH /sessions/v1/sessions/:id (sessions UpdateSessionMeta)
struct UpdateSessionMetaRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: optional string expected_version
  5: optional WorkStatus work_status
  6: optional list<string> labels
  7: optional list<string> unlabels
}

// The result of sessions UpdateSessionMeta
struct UpdateSessionMetaResult {
  1: SessionMeta meta
  2: Receipt receipt
}

// POST /sessions/v1/sessions/:id/clear (sessions ClearSession)
struct ClearSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of sessions ClearSession
struct ClearSessionResult {
  1: Receipt receipt
}

// POST /sessions/v1/sessions/:id/pin (sessions PinSession)
struct PinSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of sessions PinSession
struct PinSessionResult {
  1: string pinned_at
  2: Receipt receipt
}

// POST /sessions/v1/sessions/:id/unpin (sessions UnpinSession)
struct UnpinSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of sessions UnpinSession
struct UnpinSessionResult {
  1: Receipt receipt
}

// GET /sessions/v1/pins (sessions ListPinnedSessions)
struct ListPinnedSessionsRequest {}

// One of the caller's pinned sessions
struct PinnedSession {
  1: string session
  2: string device
  3: string pinned_at
  4: optional SessionMeta meta
  5: optional SessionShown shown
}

// The result of sessions ListPinnedSessions
struct ListPinnedSessionsResult {
  1: list<PinnedSession> items
}

// GET /sessions/v1/yours (sessions ListYourSessions)
struct ListYourSessionsRequest {
  1: optional string cursor (query)
  2: optional i32 limit (query)
}

// The result of sessions ListYourSessions
struct ListYourSessionsResult {
  1: list<SubjectSession> items
  2: PageInfo page
}

// A label used on the sessions of a project
struct ProjectLabel {
  1: string label
  2: string used_at
}

// GET /sessions/v1/projects/:id/labels (sessions ListProjectLabels)
struct ListProjectLabelsRequest {
  1: string id (path)
}

// The result of sessions ListProjectLabels
struct ListProjectLabelsResult {
  1: list<ProjectLabel> items
}

enum SessionOpKind {
  UNSPECIFIED = 0,
  CREATE = 1,
  INPUT = 2,
  STOP = 3,
  ANSWER = 4,
  MESSAGE = 5,
  RENAME = 6,
  ARCHIVE = 7,
  UNARCHIVE = 8,
  SHUTDOWN = 9,
  START = 10,
  RESTART = 11,
  SETTINGS = 12,
  CONTINUE = 13,
}

enum SessionOpState {
  UNSPECIFIED = 0,
  ACCEPTED = 1,
  DELIVERED = 2,
  RUNNING = 3,
  SUCCEEDED = 4,
  FAILED = 5,
  CANCELLED = 6,
  EXPIRED = 7,
}

// A file kept by the account server for an INPUT op
struct SessionOpFile {
  1: string id
  2: string name
  3: i64 size
  4: string sha256
}

// A command for one session, recorded by the account server and carried out by the device that
// holds the session
struct SessionOp {
  1: string id
  2: string session_id
  3: i64 seq
  4: SessionOpKind kind
  5: SessionOpState state
  6: string requester
  7: string owner
  8: string device
  9: optional string agent
  10: optional string subject_id
  11: optional string project_id
  12: optional string org
  13: optional string title
  14: optional string text
  15: optional string request_id
  16: optional string choice
  17: optional list<QuestionAnswer> answers (empty_written)
  18: optional string reason
  19: string created_at
  20: string updated_at
  21: string expires_at
  22: i64 version
  23: optional string cancels
  24: optional string requester_id
  25: optional string from_session_id
  26: optional string from_agent
  43: optional bool reply_wanted
  28: optional SessionOpMemory memory
  29: optional list<SessionOpFile> files (empty_written)
  30: optional string fork_of
  31: optional bool worktree
  32: optional string worktree_base
  33: optional bool worktree_carry
  34: optional list<string> device_paths (empty_written)
  35: optional string workdir
  36: optional SessionOpVia via
  37: optional string model
  38: optional string effort
  39: optional QuoteOf quote
  40: optional bool clarify
  41: optional string automation
  42: optional list<SessionRef> session_refs
  45: optional list<PersonRef> people
  44: optional string repo
}

// The flow run step that sent an op
// The session it makes keeps it as its flow step
struct SessionOpVia {
  1: string run
  2: string node
  3: string title
  4: optional i32 attempt
  5: optional bool test
  6: optional i32 agent_step
}

// The memory recalled for an input's text
struct SessionOpMemory {
  1: string injection_id
  2: list<string> refs
  3: list<string> texts
  4: string ranking
}

// POST /sessions/v1/ops (sessions SendSessionOp)
struct SendSessionOpRequest {
  1: WriteMeta write_meta
  2: optional string id
  3: SessionOpKind kind
  4: optional string session_id
  5: optional string agent
  6: optional string subject_id
  7: optional string title
  8: optional string text
  9: optional string request_id
  10: optional string choice
  11: optional list<QuestionAnswer> answers (empty_written)
  12: optional string from_session_id
  13: optional list<string> file_ids (empty_written)
  14: optional string fork_of
  15: optional bool worktree
  16: optional string worktree_base
  17: optional bool worktree_carry
  18: optional list<string> device_paths (empty_written)
  19: optional string workdir
  20: optional string model
  21: optional string effort
  22: optional QuoteOf quote
  24: optional list<SessionRef> session_refs
  26: optional list<PersonRef> people
  23: optional bool clarify
  25: optional string repo
}

// The result of sessions SendSessionOp
// The result of sessions ReportSessionOp
struct SessionOpResult {
  1: SessionOp op
  2: Receipt receipt
}

// GET /sessions/v1/ops/:id (sessions GetSessionOp)
struct GetSessionOpRequest {
  1: string id (path)
}

// The result of sessions GetSessionOp
struct GetSessionOpResult {
  1: SessionOp op
  2: optional string copy_synced_at
}

// POST /sessions/v1/ops/:id/report (sessions ReportSessionOp)
struct ReportSessionOpRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: SessionOpState state
  4: optional string reason
}

// GET /sessions/v1/ops (sessions ListSessionOps)
struct ListSessionOpsRequest {
  1: optional string session_id (query)
  2: optional bool open (query)
  3: optional i32 limit (query)
  4: optional string cursor (query)
}

// The result of sessions ListSessionOps
struct ListSessionOpsResult {
  1: list<SessionOp> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// POST /sessions/v1/ops/:id/cancel (sessions CancelSessionOp)
struct CancelSessionOpRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// POST /sessions/v1/op-files (sessions AttachSessionOpFile)
struct AttachSessionOpFileRequest {
  1: WriteMeta write_meta
  2: string session_id
  3: optional string name
  4: optional binary data
  5: optional string path
}

// The result of sessions AttachSessionOpFile
struct AttachSessionOpFileResult {
  1: SessionOpFile file
  2: Receipt receipt
}

// GET /sessions/v1/op-files/:id (sessions ReadSessionOpFile)
struct ReadSessionOpFileRequest {
  1: string id (path)
}

// The result of sessions ReadSessionOpFile
struct ReadSessionOpFileResult {
  1: SessionOpFile file
  2: binary data
}

// The body of the session.dir device call
struct DeviceDirRequest {
  1: string session_id
  2: optional string path
  3: optional i32 limit
  4: optional string query
}

// One entry of a listed folder
struct DeviceDirEntry {
  1: string name
  2: bool dir
  3: i64 size
}

// One folder listed on a session's device, or the matches of a file-name search
struct DeviceDirResponse {
  1: string path
  2: optional string parent
  3: list<DeviceDirEntry> entries
  4: bool truncated
  5: optional bool searched
}

// GET /session/v1/sessions/:id/files/search (session SearchSessionFiles)
// POST /sessions/v1/sessions/:id/device-dir (sessions BrowseSessionDeviceDir)
struct BrowseSessionDeviceDirRequest {
  1: string id (path)
  2: optional string path
  3: optional string query
}

// The result of session SearchSessionFiles
// The result of sessions BrowseSessionDeviceDir
struct BrowseSessionDeviceDirResult {
  1: DeviceDirResponse dir
}

// The body of the session.commands device call
struct DeviceCommandsRequest {
  1: string session_id
}

// POST /sessions/v1/sessions/:id/device-commands (sessions ListSessionDeviceCommands)
struct ListSessionDeviceCommandsRequest {
  1: string id (path)
}

// The result of sessions ListSessionDeviceCommands
struct ListSessionDeviceCommandsResult {
  1: list<SessionCommand> items
  2: bool stale
}

// The body of the session.seen device call
struct DeviceSeenRequest {
  1: string session_id
  2: optional bool opened
}

// POST /sessions/v1/sessions/:id/device-seen (sessions MarkSessionDeviceSeen)
struct MarkSessionDeviceSeenRequest {
  1: string id (path)
  2: optional bool opened
}

// The result of sessions MarkSessionDeviceSeen
struct MarkSessionDeviceSeenResult {}

// The body of the session.activity device call
struct DeviceActivityRequest {
  1: string session_id
}

// POST /sessions/v1/sessions/:id/device-activity (sessions GetSessionDeviceActivity)
struct GetSessionDeviceActivityRequest {
  1: string id (path)
}

// The result of sessions GetSessionDeviceActivity
struct GetSessionDeviceActivityResult {
  1: SessionActivity activity
}

// The body of the harness.skill device call
struct DeviceHarnessSkillRequest {
  1: string harness
  2: string path
}

// GET /sessions/v1/devices/:id/harness-skills (sessions ListDeviceHarnessSkills)
struct ListDeviceHarnessSkillsRequest {
  1: string id (path)
}

// The result of sessions ListDeviceHarnessSkills
struct ListDeviceHarnessSkillsResult {
  1: list<HarnessSkills> harnesses
}

// GET /sessions/v1/devices/:id/harness-skill (sessions GetDeviceHarnessSkill)
struct GetDeviceHarnessSkillRequest {
  1: string id (path)
  2: string harness (query)
  3: string path (query)
}

// The result of sessions GetDeviceHarnessSkill
struct GetDeviceHarnessSkillResult {
  1: HarnessSkills harness
}

// The body of the session.folders device call
struct DeviceFoldersRequest {
  1: optional string path
  2: optional bool hidden
  3: optional i32 limit
}

// GET /sessions/v1/devices/:id/folders (sessions ListDeviceFolders)
struct ListDeviceFoldersRequest {
  1: string id (path)
  2: optional string path (query)
  3: optional bool hidden (query)
}

// The result of sessions ListDeviceFolders
struct ListDeviceFoldersResult {
  1: ListFoldersResult folders
}

// The result of sessions CancelSessionOp
struct CancelSessionOpResult {
  1: SessionOp op
  2: optional SessionOp stop
  3: Receipt receipt
}

// GET /sessions/v1/usage/turns (sessions ListUsageTurns)
struct ListUsageTurnsRequest {
  1: optional string after (query)
  2: optional i32 limit (query)
}

// One turn the person is party to, for their usage
struct UsageTurn {
  1: string session
  2: string device
  3: string payer
  4: optional string starter
  5: optional string assigner
  6: Turn turn
  7: optional SessionMeta meta
  8: optional SessionShown shown
}

// The result of sessions ListUsageTurns
struct ListUsageTurnsResult {
  1: list<UsageTurn> items
  2: string next
  3: bool more
  4: string pull_after
  5: bool too_soon
}

// GET /records/v1/usage (records GetUsage)
struct GetUsageRequest {
  1: optional string since (query)
  2: optional bool pull (query)
}

// The result of records GetUsage
struct GetUsageResult {
  1: list<UsageTurn> items
  2: optional string pulled_at
  3: optional string pull_after
  4: optional string pull_error
}
