// The session family: the host's session service (sessions, runs, statuses,
// place, changes, files, conversation, turns, imports, folders and MCP servers).

include "agent.thrift"
include "common.thrift"
include "question.thrift"

enum SessionState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  ARCHIVED = 3,
}

enum SessionStatus {
  UNSPECIFIED = 0,
  STARTING = 2,
  WORKING = 3,
  IDLE = 4,
  NEEDS_YOU = 5,
  ERROR = 6,
  READY = 7,
}

enum RuntimeState {
  UNSPECIFIED = 0,
  STARTING = 1,
  READY = 2,
  EXITED = 3,
  FAILED = 4,
}

enum SessionCloneState {
  UNSPECIFIED = 0,
  READY = 1,
  CLONING = 2,
  FETCHING = 3,
  FAILED = 4,
}

enum GoalStatus {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  PAUSED = 2,
  BLOCKED = 3,
  USAGE_LIMITED = 4,
  BUDGET_LIMITED = 5,
  COMPLETE = 6,
}

enum Readiness {
  UNSPECIFIED = 0,
  AT_PROMPT = 1,
  BUSY = 2,
  WAITING = 3,
}

enum RuntimeActivity {
  UNSPECIFIED = 0,
  RETRYING = 1,
  WAITING_NETWORK = 2,
  FETCHING_MEMORY = 3,
  COMPACTING = 4,
  GOAL = 5,
  CHECKING_GOAL = 6,
  STOPPING = 7,
}

enum EndReason {
  UNSPECIFIED = 0,
  COMPLETED = 1,
  STOPPED = 2,
  SIGNED_OUT = 3,
  CREDENTIALS = 4,
  UNREACHABLE = 5,
  REFUSED = 6,
  MODEL_UNAVAILABLE = 7,
  CONTEXT_FULL = 8,
  LIMITED = 9,
  OTHER = 10,
}

enum SessionActivityState {
  UNSPECIFIED = 0,
  AVAILABLE = 1,
  UNSUPPORTED = 2,
  UNAVAILABLE = 3,
}

// A conversation with one harness, on one device
struct Session {
  1: string id
  2: string project_id
  3: string title
  4: string harness
  5: SessionState state
  6: string device_id
  7: string version
  8: string created_at
  9: string updated_at
  11: optional string archived_at
  14: optional string origin
  15: optional string model
  16: optional string effort
  17: optional i64 logs_from
  18: optional string workdir
  19: optional string agent_name
  20: optional string subject_id
  21: optional SessionGoal goal
  22: optional string archived_reason
  23: optional string purpose
  24: optional string forked_from
  25: optional bool folder_chosen
  26: optional SessionWorktree worktree
  27: optional string automation
  28: optional AgentMode mode
  29: optional SessionFlowStep flow_step
  30: optional SessionPullRequest pull_request
  31: optional string opened_at
  32: optional SessionRepository repository
}

// The git repository that a session's folder lies in
struct SessionRepository {
  1: string top
  2: optional bool worktree
}

// The pull request linked on a session
struct SessionPullRequest {
  1: string url
  2: string repo
  3: i64 number
  4: string head
  5: string base
  6: optional bool draft
  7: string linked_at
  8: optional bool existed
}

// The flow run step that an automated session works for
struct SessionFlowStep {
  1: string run
  2: string node
  3: i32 attempt
  4: optional bool test
  5: optional i32 agent_step
}

// The session's own git worktree
struct SessionWorktree {
  1: string repository
  3: string base
  4: string base_commit
  5: optional bool carried
  6: optional string removed_at
  7: optional string snapshot
  8: optional string clone
  9: optional string fetched_at
  10: optional bool fetch_failed
}

// POST /session/v1/sessions/:id/worktree/remove (session RemoveSessionWorktree)
struct RemoveSessionWorktreeRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
}

// The result of session RemoveSessionWorktree
struct RemoveSessionWorktreeResult {
  1: Session session
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/worktree/restore (session RestoreSessionWorktree)
struct RestoreSessionWorktreeRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
}

// The result of session RestoreSessionWorktree
struct RestoreSessionWorktreeResult {
  1: Session session
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/pull-request (session CreateSessionPullRequest)
struct CreateSessionPullRequestRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the branch to push and open from; needed on a detached HEAD
  4: optional string branch
  /// the pull request's title; absent: its commits say it
  5: optional string title
  /// the pull request's description
  6: optional string body
  /// the branch the pull request goes into
  7: optional string base
  /// open it as a draft
  8: optional bool draft
}

// The result of session CreateSessionPullRequest
struct CreateSessionPullRequestResult {
  1: Session session
  2: Receipt receipt
  3: optional bool pushed
  4: optional i32 left_out
}

// A clone of a GitHub repository on this device
struct SessionClone {
  1: string repo
  2: string folder
  3: SessionCloneState state
  4: optional string phase
  5: optional i32 percent
  6: optional string fetched_at
  7: optional string reason
  8: optional Reason failure
}

// GET /session/v1/clones (session ListSessionClones)
struct ListSessionClonesRequest {}

// The result of session ListSessionClones
struct ListSessionClonesResult {
  1: list<SessionClone> items
}

// The goal that the agent pursues by itself
struct SessionGoal {
  1: string objective
  2: GoalStatus status
  3: optional i64 token_budget
  4: i64 tokens_used
  5: i64 time_used_ms
  6: bool by_agent
  7: string updated_at
}

// One run of a session's harness
struct Runtime {
  1: string id
  2: string session_id
  3: i64 generation
  4: RuntimeState state
  5: optional i64 pid
  6: string started_at
  7: string observed_at
  8: optional string exited_at
  9: optional i32 exit_code
  10: optional string error
  11: optional Readiness readiness
  12: optional AgentMode mode
  13: optional HarnessReport harness
  14: optional Activity activity
  15: optional EndReason end_reason
  16: optional string stop_intent
  17: optional string diagnostic
  18: optional i32 background
}

// The settings that a live harness reports
// Absent when it reports none
struct HarnessReport {
  1: optional string model
  2: optional string effort
  3: optional string answered_by
  4: optional string permission_mode
  5: optional string version
  6: optional bool pending
  7: optional string pending_model
  8: optional string pending_effort
  9: optional string next_model
  10: optional string next_effort
}

// What a live run is doing besides its turn, since when
struct Activity {
  1: RuntimeActivity kind
  2: optional i32 attempt
  3: optional i32 attempts
  4: string since
  5: optional EndReason reason
}

// A session with its current run and status
struct SessionSummary {
  1: Session session
  2: optional Runtime runtime
  3: SessionStatus status
  4: bool unread
  5: optional i64 shutdown_count
  6: optional bool place_open
  7: optional bool session_tools
}

// POST /session/v1/sessions (session CreateSession)
struct CreateSessionRequest {
  1: WriteMeta write_meta
  /// the title; absent: its harness and time (echo 2027-01-02 07:23), which Claude Code renames
  4: optional string title
  /// one of this device's agents (quav agent list), whose harness and settings it runs with
  6: optional string agent_name
  /// the folder the new chat works in; absent: its agent's folder (quav agent view NAME shows it)
  9: optional string workdir
  /// make a new worktree of the folder's repository
  7: optional bool worktree
  /// the commit or branch the new worktree starts at
  8: optional string worktree_base
  /// bring the folder's uncommitted changes into the new worktree
  10: optional bool worktree_carry
}

// The result of session CreateSession
struct CreateSessionResult {
  1: Session session
  2: Receipt receipt
}

// GET /session/v1/sessions/:id (session GetSession)
struct GetSessionRequest {
  1: string id (path)
  /// also read the session's activity view
  2: optional bool activity (query)
}

// What a session's folder changed, in lines and files
struct GitActivity {
  1: SessionActivityState state
  2: i64 added
  3: i64 removed
  4: i32 files
  5: i32 binary_files
  6: optional string reason
}

// A subagent that the harness started in the session
struct SessionSubagent {
  1: string id
  2: string label
  3: string status
  4: optional string run_id
  5: optional string run_label
  6: optional string phase
  7: optional string model
  8: optional string started_at
  9: optional string ended_at
  10: optional i64 tokens
  11: optional SubagentUsage usage
  12: optional i32 tool_uses
}

// Token counts of a subagent
struct SubagentUsage {
  1: optional i64 input
  2: optional i64 cache_read
  3: optional i64 cache_write
  4: optional i64 output
}

// The subagents of a session
// Unsupported unless its harness reports them
struct SubagentActivity {
  1: SessionActivityState state
  2: list<SessionSubagent> items
  3: optional string reason
}

// A background task of the live run
struct SessionTask {
  1: string id
  2: string kind
  3: string label
  4: string status
  5: string started_at
  6: optional string ended_at
  7: optional string command
  8: optional string output
}

// The live run's background tasks
struct TaskActivity {
  1: SessionActivityState state
  2: list<SessionTask> items
}

// A session's activity view: its folder's changes, subagents, background tasks and token usage
struct SessionActivity {
  1: string observed_at
  2: GitActivity git
  3: SubagentActivity subagents
  4: optional TaskActivity tasks
  5: optional SessionUsage usage
}

// Token usage summed over a session's turns
struct SessionUsage {
  1: i32 turns
  2: i32 unknown
  3: i32 partial
  4: i64 input
  5: i64 cache_read
  6: i64 cache_write
  7: i64 output
  8: i64 reasoning
}

enum SettingsApplied {
  UNSPECIFIED = 0,
  NOW = 1,
  AFTER_TURN = 2,
  NEXT_START = 3,
}

// POST /session/v1/sessions/:id/place (session SetSessionPlace)
struct SetSessionPlaceRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the folder the session is to work in
  4: optional string workdir
  /// make a new worktree of the folder's repository
  5: optional bool worktree
  /// the commit or branch the new worktree starts at
  6: optional string worktree_base
  /// bring the folder's uncommitted changes into the new worktree
  7: optional bool worktree_carry
}

// The result of session SetSessionPlace
struct SetSessionPlaceResult {
  1: Session session
  2: Receipt receipt
}

// GET /session/v1/sessions/:id/changes (session GetSessionChanges)
struct GetSessionChangesRequest {
  1: string id (path)
  /// a changed file, by its path in the repository as the changes list it, whose patch is wanted
  3: optional string path (query)
  /// "branch", "unstaged", "staged", "commit" or "turn"
  4: optional string view (query)
  /// for the view "commit": a commit of the branch by its id, as the changes' commits list them
  5: optional string commit (query)
}

// One commit of the session's branch since its base
struct ChangeCommit {
  1: string commit
  2: string subject
  3: string at
}

// One changed file of a changes view
struct ChangedFile {
  1: string path
  2: string status
  3: i64 added
  4: i64 removed
  5: bool binary
}

// What a session's folder changed in one view
struct SessionChanges {
  1: SessionActivityState state
  2: optional string reason
  3: optional string branch
  4: optional string base
  5: optional string base_commit
  6: i32 ahead
  7: list<ChangedFile> files
  8: optional string path
  9: optional string patch
  10: optional bool patch_cut
  11: string observed_at
  12: optional string folder
  13: optional string view
  14: optional string commit
  15: list<ChangeCommit> commits
}

// The result of session GetSessionChanges
struct GetSessionChangesResult {
  1: SessionChanges changes
}

// GET /session/v1/sessions/:id/file (session ReadSessionFile)
struct ReadSessionFileRequest {
  1: string id (path)
  /// absolute, or a path in the session's folder
  2: string path (query)
  /// also give the file's text
  3: optional bool read_text (query)
}

// One file of a session's folder, for its preview
struct SessionFile {
  1: string path
  2: i64 size
  3: string modified_at
  5: string media_type
  6: optional string text
  8: optional bool cut
  9: i64 preview_bytes
}

// The result of session ReadSessionFile
struct ReadSessionFileResult {
  1: SessionFile file
}

// GET /session/v1/sessions/:id/raw (session ReadSessionFileBytes)
struct ReadSessionFileBytesRequest {
  1: string id (path)
  2: string path (query)
}

// The result of session ReadSessionFileBytes
struct SessionFileBytes {}

// POST /session/v1/sessions/:id/files/stat (session StatSessionFiles)
struct StatSessionFilesRequest {
  1: string id (path)
  /// each absolute or a path in the session's folder, none empty; at most session.preview_paths of
  /// them
  2: list<string> paths
}

// Whether one named path is a file of the session's folder
struct FoundFile {
  1: string asked
  2: bool found
  3: optional string path
}

// The result of session StatSessionFiles
struct StatSessionFilesResult {
  1: list<FoundFile> files
}

// POST /session/v1/sessions/:id/files/open (session OpenSessionFile)
struct OpenSessionFileRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the file, absolute or a path in the session's folder
  3: string path
  /// the line to open the file at
  4: optional i32 line
}

// The result of session OpenSessionFile
struct OpenSessionFileResult {
  1: string path
  2: Receipt receipt
}

// The result of session GetSession
struct GetSessionResult {
  1: SessionSummary summary
  2: optional SessionActivity activity
}

// GET /session/v1/sessions (session ListSessions)
struct ListSessionsRequest {
  /// the next page: the next_cursor of the page before; absent: the first page
  1: optional string cursor (query)
  /// the most sessions on one page
  2: optional i32 limit (query)
  /// active or archived sessions only
  4: optional SessionState state (query)
  /// only sessions of no Subject
  5: optional bool new_chat (query)
  /// only the sessions of one Subject, by id (sj_…)
  6: optional string subject_id (query)
  /// only the sessions of one of this device's agents, by name
  7: optional string agent_name (query)
  /// only the sessions that work in this folder
  8: optional string workdir (query)
}

// The result of session ListSessions
struct ListSessionsResult {
  1: list<SessionSummary> items
  2: PageInfo page
}

// GET /session/v1/agents/:agent_name/activity (session GetAgentActivity)
struct GetAgentActivityRequest {
  1: string agent_name (path)
  /// how many days back to look: 1 to 365, 30 when absent
  2: optional i32 days (query)
}

// The result of session GetAgentActivity
struct GetAgentActivityResult {
  1: i32 days
  2: string since
  3: i32 sessions
  4: i32 succeeded
  5: i32 failed
  6: i32 turns
  7: i64 average_turn_ms
}

// PATCH /session/v1/sessions/:id (session UpdateSession)
struct UpdateSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the session's new title, at most 200 characters
  4: optional string title
  /// the model its runs use, by id or alias
  5: optional string model
  /// the reasoning effort its runs ask for, a level its harness offers
  6: optional string effort
  /// gives a session with no Agent one of this device's Agents on its harness
  7: optional string agent_name
}

// The result of session UpdateSession
struct UpdateSessionResult {
  1: Session session
  2: Receipt receipt
  3: optional SettingsApplied applies
}

// POST /session/v1/sessions/:id/mode (session SetSessionMode)
struct SetSessionModeRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the approval mode of the live run from now on
  4: AgentMode mode
}

// The result of session SetSessionMode
struct SetSessionModeResult {
  1: Receipt receipt
  2: optional SettingsApplied applies
}

// POST /session/v1/sessions/:id/open (session OpenSession)
struct OpenSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  5: optional bool fresh
  6: optional bool restart
  7: optional bool unarchive_conversation
}

// The result of session OpenSession
struct OpenSessionResult {
  1: SessionSummary summary
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/start (session StartSession)
struct StartSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// resume the harness's conversation
  3: optional bool resume
}

// The result of session StartSession
struct StartSessionResult {
  1: Runtime runtime
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/shutdown (session ShutdownSession)
struct ShutdownSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the run to end, by id; absent: the live one
  3: optional string runtime_id
}

// The result of session ShutdownSession
struct ShutdownSessionResult {
  1: optional Runtime runtime
  2: Receipt receipt
  3: optional i64 shutdown_count
}

// POST /session/v1/sessions/:id/archive (session ArchiveSession)
// POST /session/v1/sessions/:id/unarchive (session UnarchiveSession)
struct SessionMoveRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the session's version as you read it: the write is refused when it changed since
  3: optional string expected_version
}

// The result of session ArchiveSession
// The result of session UnarchiveSession
struct SessionMoveResult {
  1: Session session
  2: Receipt receipt
}

// DELETE /session/v1/sessions/:id (session DeleteSession)
struct DeleteSessionRequest {
  1: string command_id (query)
  2: string id (path)
  /// the session's version as you read it: the delete is refused when it changed since
  3: optional string expected_version (query)
}

// The result of session DeleteSession
struct DeleteSessionResult {
  1: Receipt receipt
}

// POST /session/v1/sessions/:id/fork (session ForkSession)
struct ForkSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the new session's title, at most 200 characters
  3: optional string title
}

// The result of session ForkSession
struct ForkSessionResult {
  1: string session_id
  2: optional string op_id
  3: Receipt receipt
}

// POST /session/v1/sessions/:id/seen (session MarkSessionSeen)
struct MarkSessionSeenRequest {
  1: string id (path)
  /// also record that the session was opened now, moving opened_at
  2: optional bool opened
}

// The result of session MarkSessionSeen
struct MarkSessionSeenResult {
  1: SessionSummary summary
}

enum Availability {
  UNSPECIFIED = 0,
  AVAILABLE = 1,
  UNAVAILABLE = 2,
}

// GET /session/v1/waiting (session ListWaiting)
struct ListWaitingRequest {}

// A session that needs the person now: open requests, or a finished turn unread
struct WaitingItem {
  1: SessionSummary session
  2: list<HeldRequest> requests
  3: optional Message last_reply
  4: string since
}

// The result of session ListWaiting
struct ListWaitingResult {
  1: list<WaitingItem> items
}

// GET /session/v1/statuses (session WaitSessions)
struct WaitSessionsRequest {
  /// the status sequence number the caller has seen
  1: optional i64 after (query)
  /// how long to wait for a change, milliseconds, 0 to 30000
  2: optional i32 wait_ms (query)
  /// the sessions a caller holds alive, as a JSON object:
  /// {"id":"page-1","sessions":[{"id":"se_…","shutdown_count":0}]}
  3: optional string holder (query)
}

// The status of one session, as long-polled
struct SessionStatusItem {
  1: string id
  2: string project_id
  3: SessionStatus status
  4: bool unread
  5: optional i64 shutdown_count
  6: optional i32 background
  7: optional string opened_at
}

// One session that a holder holds
struct SessionReference {
  1: string id
  2: i64 shutdown_count
}

// No record field has it as its type: it travels as the text of a JSON object in
// WaitSessionsRequest.holder and in the host service's StreamEventsRequest.holder
// A client that holds a set of sessions alive, such as a page
struct SessionHolder {
  1: string id
  2: list<SessionReference> sessions
  3: optional string start_id
  4: optional list<string> watch
}

// The result of session WaitSessions
struct WaitSessionsResult {
  1: list<SessionStatusItem> items
  2: i64 next
  3: optional string start_id
}

// POST /session/v1/sessions/:id/attachments (session AttachSessionFile)
struct AttachSessionFileRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the file's name
  3: string name
  /// the bytes to store in the session's attachment folder; exactly one of --data and --path
  4: optional binary data
  /// a file of this device, by its absolute path, referenced where it is instead of copied
  5: optional string path
}

// The result of session AttachSessionFile
struct AttachSessionFileResult {
  1: string path
  2: Receipt receipt
}

// GET /session/v1/sessions/:id/attachments (session ReadSessionAttachment)
struct ReadSessionAttachmentRequest {
  1: string id (path)
  /// a path that session attach-file returned for a file it stored
  2: string path (query)
}

// The result of session ReadSessionAttachment
struct ReadSessionAttachmentResult {
  1: string name
  2: binary data
  3: string media_type
}

// One configured harness and what it offers on this host
struct Harness {
  1: string name
  2: string adapter
  3: string program
  4: Availability availability
  5: optional string reason
  6: list<string> capabilities
  7: bool is_default
  8: optional string version
  9: optional string tested
  10: optional string warning
  11: optional list<string> efforts
  12: optional list<string> models
  13: optional string default_model
  14: optional map<string,string> model_labels
  15: optional string models_status
  16: optional string models_reason
  17: optional list<AgentMode> modes
  18: optional list<string> profiles
}

// GET /session/v1/harnesses (session ListHarnesses)
struct ListHarnessesRequest {
  /// also list each harness's models, asking its provider
  1: optional bool models (query)
  /// the saved profile whose models are listed
  2: optional string profile (query)
}

// The result of session ListHarnesses
struct ListHarnessesResult {
  1: list<Harness> items
}

// A harness profile still being edited
struct ProfileDraft {
  1: optional string settings
  2: optional string auth (secret)
  3: optional string config
  4: optional map<string,string> env (secret)
}

// POST /session/v1/profile-models (session ListProfileModels)
struct ListProfileModelsRequest {
  /// the configured harness the profile is for, as quav harness list names it
  1: string harness
  /// the draft
  2: ProfileDraft profile
}

// The result of session ListProfileModels
struct ListProfileModelsResult {
  1: optional list<string> models
  2: optional string default_model
  3: optional map<string,string> model_labels
  4: string models_status
  5: optional string models_reason
}

// GET /session/v1/harnesses/skills (session ListHarnessSkills)
struct ListHarnessSkillsRequest {
  /// one configured harness; absent means all
  1: optional string harness (query)
}

// One skill that a harness reads from its own folder
struct HarnessSkill {
  1: string name
  2: string description
  3: string path
  4: string content
  5: optional string error
}

// The skills of one harness's adapter on this device
struct HarnessSkills {
  1: string harness
  2: string adapter
  3: string folder
  4: list<HarnessSkill> skills
  5: optional string error
  6: bool more
}

// The result of session ListHarnessSkills
struct ListHarnessSkillsResult {
  1: list<HarnessSkills> harnesses
}

enum MessageAuthor {
  UNSPECIFIED = 0,
  PERSON = 1,
  AGENT = 2,
  HOST = 3,
}

enum GoalAction {
  UNSPECIFIED = 0,
  SET = 1,
  PAUSE = 2,
  RESUME = 3,
  CLEAR = 4,
}

enum CommandHandler {
  UNSPECIFIED = 0,
  HOST = 1,
  HARNESS = 2,
}

enum HeldRequestState {
  UNSPECIFIED = 0,
  OPEN = 1,
  ANSWERED = 2,
  EXPIRED = 3,
  CANCELLED = 4,
}

enum TurnState {
  UNSPECIFIED = 0,
  RUNNING = 1,
  ENDED = 2,
  FAILED = 3,
  SUPERSEDED = 4,
}

enum TurnSource {
  UNSPECIFIED = 0,
  PERSON = 1,
  HOST = 2,
  GOAL = 3,
  HARNESS = 4,
}

// An earlier message that a message quotes
struct QuoteOf {
  1: string id
  2: string excerpt
}

// Another session that a message names
struct SessionRef {
  1: string id
  2: string title
}

// A person that a message names
struct PersonRef {
  1: string username
  2: optional string account_id
}

// One message of a session's conversation
struct Message {
  1: string id
  2: MessageAuthor author
  3: string text
  4: i32 revision
  5: bool final
  6: optional string turn_id
  7: string runtime_id
  8: string created_at
  9: string updated_at
  10: i64 seq
  11: optional string host_kind
  12: optional string host_ref
  13: optional string author_account_id
  14: optional MessageMemory memory
  15: optional list<MessageAction> actions (empty_written)
  16: optional map<string,string> host_args (empty_written)
  17: optional string from_session
  18: optional string from_agent
  19: optional string from_title
  20: optional string via_run
  21: optional string via_title
  22: optional QuoteOf quote
  23: optional list<SessionRef> session_refs
  24: optional list<PersonRef> people
}

// The memories of one person's message
struct MessageMemory {
  1: list<string> chosen
  2: list<string> recalled
  3: optional string injection_id
}

// One action that a host note offers the person
struct MessageAction {
  1: string kind
  2: optional string value
}

// GET /session/v1/sessions/:id/messages (session ListMessages)
struct ListMessagesRequest {
  1: string id (path)
  /// only messages whose seq is above this
  2: optional i64 after (query)
  /// the most messages on one page
  3: optional i32 limit (query)
  /// how long to wait for a change when none is there, milliseconds, 0 to 30000
  4: optional i32 wait_ms (query)
  /// the newest messages
  5: optional bool latest (query)
  /// only messages whose seq is below this
  6: optional i64 before (query)
}

// The result of session ListMessages
struct ListMessagesResult {
  1: list<Message> items
  2: i64 next
}

// POST /session/v1/sessions/:id/messages (session SendMessage)
struct SendMessageRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the message, or a slash command such as /model or /compact
  3: string text
  /// memories the person names, each a memory's id, an at sign and its version
  4: optional list<string> memory_refs
  /// a message it answers, as a JSON object: {"id":"ms_…","excerpt":"…"}
  5: optional QuoteOf quote
  /// a session the message points at, by id (se_…), once for each
  6: optional list<SessionRef> session_refs
  /// a person the message names, by username (@ optional), once for each
  7: optional list<PersonRef> people
}

// The result of session SendMessage
struct SendMessageResult {
  1: Message message
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/queue (session QueueMessage)
struct QueueMessageRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the message
  3: string text
  /// memories the person names, each a memory's id, an at sign and its version
  4: optional list<string> memory_refs
  /// a message it answers, as a JSON object: {"id":"ms_…","excerpt":"…"}
  5: optional QuoteOf quote
  /// a session the message points at, by id (se_…), once for each
  6: optional list<SessionRef> session_refs
  /// a person the message names, by username (@ optional), once for each
  7: optional list<PersonRef> people
}

// A message held for the agent until its running turn ends
struct HeldMessage {
  1: string id
  2: string session_id
  3: string text
  4: string created_at
  5: optional string reason
  6: optional string reason_kind
  7: optional list<SessionRef> session_refs
  8: optional list<PersonRef> people
}

// The result of session QueueMessage
struct QueueMessageResult {
  1: optional Message message
  2: optional HeldMessage held
  3: Receipt receipt
}

// GET /session/v1/sessions/:id/held (session ListHeldMessages)
struct ListHeldMessagesRequest {
  1: string id (path)
}

// The result of session ListHeldMessages
struct ListHeldMessagesResult {
  1: list<HeldMessage> items
}

// POST /session/v1/sessions/:id/held/:held_id/cancel (session CancelHeldMessage)
struct CancelHeldMessageRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: string held_id (path)
}

// The result of session CancelHeldMessage
struct CancelHeldMessageResult {
  1: Receipt receipt
}

// POST /session/v1/sessions/:id/interrupt (session InterruptSession)
struct InterruptSessionRequest {
  1: string id (path)
}

// The result of session InterruptSession
struct InterruptSessionResult {
  1: string runtime_id
}

// POST /session/v1/sessions/:id/continue (session ContinueSession)
struct ContinueSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of session ContinueSession
struct ContinueSessionResult {
  1: Receipt receipt
}

// POST /session/v1/sessions/:id/compact (session CompactSession)
struct CompactSessionRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// what the summary is to keep, for the harness: at most 4000 characters; only for a harness
  /// with the capability "compact_instructions"
  3: optional string instructions
}

// The result of session CompactSession
struct CompactSessionResult {
  1: Message message
  2: Receipt receipt
}

// POST /session/v1/sessions/:id/goal (session UpdateSessionGoal)
struct UpdateSessionGoalRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// set, pause, resume or clear the goal
  3: GoalAction action
  /// the objective the agent works on by itself; needed for SET
  4: optional string objective
  /// the goal's budget in tokens, positive; not with PAUSE or CLEAR
  5: optional i64 token_budget
}

// The result of session UpdateSessionGoal
struct UpdateSessionGoalResult {
  1: optional SessionGoal goal
  2: Receipt receipt
}

// One slash command that a session's panel offers
struct SessionCommand {
  1: string name
  2: list<string> aliases
  3: string description
  4: optional string argument_hint
  5: CommandHandler handler
  6: string group
  7: list<string> tags
  8: optional string unavailable
}

// GET /session/v1/sessions/:id/commands (session ListSessionCommands)
struct ListSessionCommandsRequest {
  1: string id (path)
}

// The result of session ListSessionCommands
struct ListSessionCommandsResult {
  1: list<SessionCommand> items
  2: bool stale
}

// GET /session/v1/sessions/:id/diagnostics (session ReadSessionDiagnostics)
struct ReadSessionDiagnosticsRequest {
  1: string id (path)
  /// a run of the session; absent means its last
  2: optional string runtime_id (query)
}

// One trouble that the host noted of a run, such as of the kind "retry" or "waiting_network"
struct DiagnosticEvent {
  1: string at
  2: string kind
  3: string text
}

// The result of session ReadSessionDiagnostics
struct ReadSessionDiagnosticsResult {
  1: string runtime_id
  2: optional string harness_version
  3: string stderr
  4: list<DiagnosticEvent> events
  5: bool truncated
  6: optional string not_kept
}

// One option of a held question
struct QuestionOption {
  1: string label
  2: optional string description
  3: optional string preview
}

// One question of a held request
struct HeldQuestion {
  1: string id
  2: string text
  3: optional string header
  4: list<QuestionOption> options
  5: bool multi_select
  6: bool allow_other
}

// A request of the agent's that waits for the person: a question, a permission ask, a plan, a
// folder's trust or an approval
struct HeldRequest {
  1: string id
  2: string kind
  3: string text
  4: list<string> choices
  5: HeldRequestState state
  6: optional string answer_choice
  7: optional string answer_text
  8: optional string turn_id
  9: string runtime_id
  10: string created_at
  11: optional string resolved_at
  12: i64 seq
  13: optional list<HeldQuestion> questions (empty_written)
  14: optional list<QuestionAnswer> answers (empty_written)
  15: optional string closed_reason
  16: optional RequestDetail detail
}

// What a held request is about
// The fields set depend on its kind
struct RequestDetail {
  1: optional string tool
  2: optional string command
  3: optional string dir
  4: optional list<string> paths (empty_written)
  5: optional string diff
  6: optional string reason
  7: optional string blocked_path
  8: optional list<string> actions (empty_written)
  9: optional string subagent
  10: optional string plan
  11: optional string plan_file
  12: optional bool review
  13: optional string folder
  14: optional string harness
  15: optional string operation
  16: optional string danger
  17: optional string target
  18: optional string outcome
  19: optional list<string> agents (empty_written)
  20: optional list<string> agents_unknown (empty_written)
}

// POST /session/v1/sessions/:id/approvals (session RequestApproval)
// An agent's tool asks to run one operation of the host as its person
struct RequestApprovalRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: string tool
  4: string method
  5: string path
  6: optional string body
}

// The result of session RequestApproval
struct RequestApprovalResult {
  1: HeldRequest request
  2: Receipt receipt
}

// GET /session/v1/sessions/:id/requests (session ListRequests)
struct ListRequestsRequest {
  1: string id (path)
  /// only requests in this state
  2: optional HeldRequestState state (query)
}

// The result of session ListRequests
struct ListRequestsResult {
  1: list<HeldRequest> items
}

// POST /session/v1/sessions/:id/requests/:request_id/respond (session RespondRequest)
struct RespondRequestRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: string request_id (path)
  /// one of the request's choices
  4: optional string choice
  /// a text answer
  5: optional string text
  /// answers to its questions
  6: optional list<QuestionAnswer> answers (empty_written)
  /// talk it over with the agent instead of answering; only for a request with a single-select
  /// question
  7: optional bool clarify
}

// The result of session RespondRequest
struct RespondRequestResult {
  1: HeldRequest request
  2: Receipt receipt
}

// A memory block taken into a turn
struct InjectionRecord {
  1: optional string injection_id
  2: list<string> refs
  3: optional string ranking
  4: string hook
  5: string at
}

// One turn of a session: a prompt and the agent's work on it
struct Turn {
  1: string id
  2: string runtime_id
  3: string turn
  4: TurnState state
  5: string opened_at
  6: optional string ended_at
  7: optional string error
  8: optional string model
  9: list<InjectionRecord> injections
  10: list<string> memory_refs
  11: i64 seq
  12: optional TurnSource source
  13: optional EndReason end_reason
  14: optional TurnUsage usage
  15: optional string started_by
  16: optional string started_from
  17: optional string started_via
  18: optional bool copied
  19: optional i64 context_tokens
  20: optional i64 context_window
}

// Token counts of a turn
struct TurnUsage {
  1: i64 input
  2: i64 cache_read
  3: i64 cache_write
  4: i64 output
  5: i64 reasoning
  6: bool partial
}

enum ImportStatus {
  UNSPECIFIED = 0,
  NEW = 1,
  GROWN = 2,
  ALREADY = 3,
  HOSTED = 4,
  NO_PROJECT = 5,
  EMPTY = 6,
  UNREADABLE = 7,
}

enum ProfileImportStatus {
  UNSPECIFIED = 0,
  NEW = 1,
  SAME = 2,
  DIFFERS = 3,
  BLOCKED = 4,
}

enum ProfileConflict {
  UNSPECIFIED = 0,
  RENAME = 1,
  OVERWRITE = 2,
  SKIP = 3,
}

enum ProfileOutcome {
  UNSPECIFIED = 0,
  CREATED = 1,
  REPLACED = 2,
  UNCHANGED = 3,
  SKIPPED = 4,
}

// One past conversation of a harness's history, with what an import does or did with it
struct ImportedConversation {
  1: string harness
  2: string conversation
  3: string title
  4: string folder
  6: optional string started_at
  7: i32 turns
  8: ImportStatus status
  9: optional string session_id
  10: optional string why
  11: optional string workdir
  12: string fingerprint
  13: optional string model
}

// One conversation chosen for import
struct ImportChoice {
  1: string harness
  2: string conversation
  3: optional string fingerprint
}

// POST /session/v1/imports (session ImportConversations)
struct ImportConversationsRequest {
  1: WriteMeta write_meta
  /// list what an import would do, storing nothing
  2: optional bool preview
  /// only these harnesses' histories, once for each
  4: optional list<string> harnesses
  /// the conversations to import, HARNESS:ID[:FINGERPRINT] as a preview prints it, once for each; a
  /// preview ignores them
  6: optional list<ImportChoice> conversations
  /// a preview's page size, 1 to 500
  7: optional i32 limit
  /// the preview page to give
  8: optional string cursor
}

// The result of session ImportConversations
struct ImportConversationsResult {
  1: bool preview
  2: string fingerprint
  3: list<ImportedConversation> conversations
  4: i32 sessions
  5: i32 turns
  6: i32 queued
  7: i32 spans
  8: optional string not_learned
  9: optional Receipt receipt
  10: optional string next_cursor
  11: optional i32 files
  12: optional i32 files_read
}

// What to import profiles from
// Absent means this device's own configuration files
struct ProfileImportSource {
  1: optional string text
  2: optional string auth_text (secret)
  3: optional string file_name
}

// One setting that an imported profile leaves out, and why
struct ProfileImportDropped {
  1: string key
  2: string reason
}

// The secret of an import candidate, only masked
struct ProfileImportSecret {
  1: bool present
  2: optional string hint
  3: optional string source
  4: optional string env_var
}

// One profile that the harness's configuration holds, as an import would make it
struct ProfileImportCandidate {
  1: string id
  2: string name
  3: string kind
  4: ProfileImportStatus status
  5: optional string blocked_reason
  6: optional list<string> differs
  7: optional string base_url
  8: map<string,string> models
  9: ProfileImportSecret secret
  10: list<string> kept_keys
  11: list<ProfileImportDropped> dropped
  12: list<string> warnings
  13: list<string> needs_optin
  14: string fingerprint
  15: optional list<string> unvalidated
}

// POST /session/v1/profile-imports/preview (session PreviewProfileImport)
struct PreviewProfileImportRequest {
  /// the configured harness whose configuration is read, as quav harness list names it
  1: string harness
  /// what to read instead of this device's own files, as a JSON object:
  /// {"text":"…","auth_text":"…","file_name":"…"}, the text at most 1 MiB
  2: optional ProfileImportSource source
}

// The result of session PreviewProfileImport
struct PreviewProfileImportResult {
  1: string harness
  2: string adapter
  3: string origin
  4: optional string error
  5: list<ProfileImportCandidate> candidates
  6: list<ProfileImportDropped> dropped
}

// One candidate chosen for import
struct ProfileImportChoice {
  1: string candidate_id
  2: string fingerprint
  3: optional string name
  4: optional ProfileConflict on_conflict
  5: optional bool with_secret
  6: optional list<string> opt_ins
}

// POST /session/v1/profile-imports (session ImportProfiles)
struct ImportProfilesRequest {
  1: WriteMeta write_meta
  /// the configured harness whose profiles are imported, as quav harness list names it
  2: string harness
  /// what to read instead of this device's own files, as a JSON object:
  /// {"text":"…","auth_text":"…","file_name":"…"}, as the preview read it
  3: optional ProfileImportSource source
  /// a candidate to import, as a JSON object: {"candidate_id":"…","fingerprint":"…"} and "name",
  /// "on_conflict", "with_secret" or "opt_ins" as wanted, once for each
  4: optional list<ProfileImportChoice> choices
}

// What an import did with one candidate
struct ProfileImportResult {
  1: string candidate_id
  2: string name
  3: ProfileOutcome outcome
}

// The result of session ImportProfiles
struct ImportProfilesResult {
  1: list<ProfileImportResult> results
  2: optional Receipt receipt
}

// GET /session/v1/folders (session ListFolders)
struct ListFoldersRequest {
  /// the folder to list, absolute; absent means the start folder of the folder picker
  1: optional string path (query)
  /// also list hidden folders
  2: optional bool hidden (query)
}

// One subfolder of a listed folder
struct Folder {
  1: string name
  2: string path
  4: bool git
  5: bool readable
}

// The result of session ListFolders
struct ListFoldersResult {
  1: string path
  2: optional string parent
  3: string home
  4: list<string> roots
  5: list<Folder> items
  6: bool truncated
  8: bool hidden
  9: optional bool repository
}

// POST /session/v1/folders (session CreateFolder)
struct CreateFolderRequest {
  /// the folder to make it in, absolute
  1: string parent
  /// one folder name
  2: string name
}

// The result of session CreateFolder
struct CreateFolderResult {
  1: string path
}

// One MCP server that a running session's harness loaded, as the harness reports it
struct MCPServer {
  1: string name
  2: string status
  3: optional string error
  4: i32 tools
  5: bool own
  6: list<string> actions
}

// The MCP servers of one running session
struct AgentMCPSession {
  1: string session_id
  2: string title
  3: string harness
  4: list<MCPServer> servers
  5: bool listed
  6: optional string error
}

// GET /session/v1/agents/:agent_name/mcp (session ListAgentMCPServers)
struct ListAgentMCPServersRequest {
  1: string agent_name (path)
}

// The result of session ListAgentMCPServers
struct ListAgentMCPServersResult {
  1: list<AgentMCPSession> sessions
}

// POST /session/v1/sessions/:id/mcp (session ControlSessionMCPServer)
struct ControlSessionMCPServerRequest {
  1: string id (path)
  /// the server's name
  2: string server
  /// "reconnect", "disable" or "enable"
  3: string action
}

// The result of session ControlSessionMCPServer
struct ControlSessionMCPServerResult {
  1: AgentMCPSession session
}
