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
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most sessions on one page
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
  /// lists one Project's sessions, by id (pr_…)
  1: optional string project (query)
  /// lists one Subject's sessions, by id (sj_…)
  2: optional string subject (query)
  /// only the sessions of this work status
  3: optional WorkStatus work_status (query)
  /// only the sessions that carry this label
  4: optional string label (query)
  /// only the sessions of this agent, by name
  5: optional string agent (query)
  /// only the sessions of this owner, by username
  6: optional string owner (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  7: optional string cursor (query)
  /// the most sessions on one page
  8: optional i32 limit (query)
  /// keeps the sessions whose meta names that automation, by id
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
  /// the meta's version as you read it: the change is refused when the meta changed since
  3: optional string expected_version
  /// the session's new work status
  5: optional WorkStatus work_status
  /// a label to add, once for each
  6: optional list<string> labels
  /// a label to take off, once for each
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
  /// the next page: the next_cursor of the page before; absent: the first page
  1: optional string cursor (query)
  /// the most sessions on one page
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
  /// the op's id (op_…); absent: one made from the account and the command
  2: optional string id
  /// what the op does: create starts a session handed to an agent, input sends it a message, stop
  /// ends its turn, answer answers a held request
  3: SessionOpKind kind
  /// the session the op is for, by id (se_…); not with create
  4: optional string session_id
  /// with create: the agent that the new session is handed to, by name or as owner:name
  5: optional string agent
  /// with create: the Subject the session is made in, by id (sj_…); absent: a new chat
  6: optional string subject_id
  /// with create or rename: the title the op gives the session
  7: optional string title
  /// with input: the message's text
  8: optional string text
  /// with answer: the held request answered, by id
  9: optional string request_id
  /// with answer: one of the request's choices
  10: optional string choice
  /// with answer: the answer to one of its questions, as a JSON object:
  /// {"question_id":"q1","selections":["Blue"]}, once for each
  11: optional list<QuestionAnswer> answers (empty_written)
  /// the session whose agent writes the input, by id (se_…)
  12: optional string from_session_id
  /// with input: the id of a file kept beforehand by quav op attach, once for each
  13: optional list<string> file_ids (empty_written)
  /// with create: the session the new one forks, by id (se_…)
  14: optional string fork_of
  /// with create: the new session works in a new worktree of its folder's repository
  15: optional bool worktree
  /// with create: the commit or branch the new worktree starts at
  16: optional string worktree_base
  /// with create: bring the folder's uncommitted changes into the new worktree
  17: optional bool worktree_carry
  /// with input: a file on the session's device that the input attaches, read there, once for each
  18: optional list<string> device_paths (empty_written)
  /// with create: the folder on the agent's device the session starts in
  19: optional string workdir
  /// the model chosen, by id or alias
  20: optional string model
  /// the reasoning effort chosen
  21: optional string effort
  /// with input: the message it quotes, as a JSON object: {"id":"ms_…","excerpt":"…"}
  22: optional QuoteOf quote
  /// with input: a session it refers to, by id (se_…), once for each
  24: optional list<SessionRef> session_refs
  /// with input: a person it refers to, by username (@ optional), once for each
  26: optional list<PersonRef> people
  /// with answer: talk the held request's question over rather than answer it
  23: optional bool clarify
  /// with create: a repository of the Subject's Project, OWNER/NAME, that the session works in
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
  /// keeps one session's ops, by id (se_…)
  1: optional string session_id (query)
  /// only the ops not ended
  2: optional bool open (query)
  /// the most ops on one page
  3: optional i32 limit (query)
  /// the next page: the next_cursor of the page before; absent: the first page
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
  /// the session the file goes to, by id (se_…)
  2: string session_id
  /// the file's name
  3: optional string name
  /// the file's bytes; not with --path
  4: optional binary data
  /// a file on this device, which the host reads and passes on with its base name as the name; not
  /// with --data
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
  /// an absolute folder on the session's device (empty for the session's own folder)
  2: optional string path
  /// ranked matches of file names under the session's folder instead of a listing; empty offers
  /// files unfiltered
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
  /// its owner opened it just now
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
  /// the harness that reads the skill, as that device names it
  2: string harness (query)
  /// the skill's SKILL.md, by its path on that device as quav device skills lists it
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
  /// the folder to list, absolute on that device; absent: its folder picker's start folder
  2: optional string path (query)
  /// also list hidden folders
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
  /// the next of the page before; absent: the first page
  1: optional string after (query)
  /// the most turns on one page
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
  /// the time from which turns are read, RFC 3339
  1: optional string since (query)
  /// pull the usage from the account server first
  2: optional bool pull (query)
}

// The result of records GetUsage
struct GetUsageResult {
  1: list<UsageTurn> items
  2: optional string pulled_at
  3: optional string pull_after
  4: optional string pull_error
}
