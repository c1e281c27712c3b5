// The memory family: memories, search, device reports, learning runs, reviews,
// proposals, recall, injections, export and import.

include "common.thrift"

enum MemoryScope {
  UNSPECIFIED = 0,
  PERSONAL = 1,
  ORG = 2,
  PROJECT = 3,
  SUBJECT = 4,
} (from_string)

enum MemoryState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  FORGOTTEN = 2,
}

enum PromptOutcome {
  UNSPECIFIED = 0,
  PENDING = 1,
  EMPTY = 2,
  DISABLED = 3,
}

enum TurnReportOutcome {
  UNSPECIFIED = 0,
  STORED = 1,
  ALREADY = 2,
  SKIPPED = 3,
  REFUSED = 4,
}

// One memory in its current version
struct Memory {
  1: string id
  2: string version
  3: string title
  4: string text
  5: list<string> tags
  6: optional string project_id
  7: MemoryState state
  8: string made_by
  9: optional string source_summary
  10: string created_at
  11: string updated_at
  12: optional MemoryScope scope
  13: optional string org_id
  14: optional string subject_id
  15: optional bool can_edit
  16: optional string learned_in
}

// One version of a memory
struct MemoryVersion {
  1: string version
  2: string title
  3: string text
  4: list<string> tags
  5: optional string project_id
  6: MemoryState state
  7: string made_by
  8: optional string source_summary
  9: string created_at
  10: optional MemoryScope scope
  11: optional string org_id
  12: optional string subject_id
}

// GET /memory/v1/memories (memory ListMemories)
struct ListMemoriesRequest {
  /// only the memories in this state
  1: optional MemoryState state (query)
  /// only one Project's memories, by id (pr_…) or name
  2: optional string project_id (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  3: optional string cursor (query)
  /// the most memories on one page
  4: optional i32 limit (query)
  /// one level only: personal, org, project or subject; absent: every level
  5: optional MemoryScope scope (query)
  /// only one organization's memories, by its slug
  6: optional string org_id (query)
  /// only one Subject's memories, by id (sj_…)
  7: optional string subject_id (query)
  /// keeps the list within what that session's place recalls, by id (se_…)
  8: optional string session_id (query)
  /// lists the task-level experiences learned in that Session, by id (se_…)
  9: optional string learned_in (query)
}

// The result of memory ListMemories
struct ListMemoriesResult {
  1: list<Memory> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// GET /memory/v1/memories/:id (memory GetMemory)
struct GetMemoryRequest {
  1: string id (path)
  /// only a memory within what that session's place recalls, by id (se_…)
  2: optional string session_id (query)
  /// the read is made for your secretary
  3: optional bool secretary (query)
}

// The result of memory GetMemory
struct GetMemoryResult {
  1: Memory memory
  2: optional string copy_synced_at
}

// GET /memory/v1/memories/:id/versions (memory ListMemoryVersions)
struct ListMemoryVersionsRequest {
  1: string id (path)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most versions on one page
  3: optional i32 limit (query)
  /// only of a memory within what that session's place recalls, by id (se_…)
  4: optional string session_id (query)
  /// the read is made for your secretary
  5: optional bool secretary (query)
}

// The result of memory ListMemoryVersions
struct ListMemoryVersionsResult {
  1: list<MemoryVersion> items
  2: PageInfo page
}

// POST /memory/v1/memories (memory CreateMemory)
struct CreateMemoryRequest {
  1: WriteMeta write_meta
  /// the memory's title, one line
  2: string title
  /// what the memory says
  3: string text
  /// a tag, once for each
  4: list<string> tags
  /// with the scope project: the Project, by id (pr_…) or name
  5: optional string project_id
  /// the level written at: personal, org, project or subject
  6: optional MemoryScope scope
  /// with the scope org: the organization, by its slug
  7: optional string org_id
  /// with the scope subject: the Subject, by id (sj_…)
  8: optional string subject_id
}

// The result of memory CreateMemory
struct CreateMemoryResult {
  1: Memory memory
  2: Receipt receipt
}

// POST /memory/v1/memories/:id/correct (memory CorrectMemory)
struct CorrectMemoryRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the version you read; the write is refused when the memory has another one now
  3: string expected_version
  /// the corrected title, one line
  4: string title
  /// the corrected text
  5: string text
  /// a tag, once for each
  6: list<string> tags
}

// The result of memory CorrectMemory
struct CorrectMemoryResult {
  1: Memory memory
  2: Receipt receipt
}

// POST /memory/v1/memories/:id/forget (memory ForgetMemory)
struct ForgetMemoryRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the version you read; the write is refused when the memory has another one now
  3: string expected_version
}

// The result of memory ForgetMemory
struct ForgetMemoryResult {
  1: Memory memory
  2: Receipt receipt
}

// POST /memory/v1/memories/:id/restore (memory RestoreMemory)
struct RestoreMemoryRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the version you read; the write is refused when the memory has another one now
  3: string expected_version
}

// The result of memory RestoreMemory
struct RestoreMemoryResult {
  1: Memory memory
  2: Receipt receipt
}

// POST /memory/v1/memories/:id/promote (memory PromoteMemory)
struct PromoteMemoryRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the version you read; the write is refused when the memory has another one now
  3: string expected_version
  /// the level one above the memory's: a Subject's memory goes to its Project, an organization's
  /// Project's memory to the organization
  4: MemoryScope to
}

// The result of memory PromoteMemory
struct PromoteMemoryResult {
  1: Memory memory
  2: Receipt receipt
}

// A memory found by a search of the host's copy
struct MemorySearchHit {
  1: string id
  2: string title
  3: list<string> tags
  4: optional string project_id
  5: string snippet
  6: string updated_at
  7: optional MemoryScope scope
  8: optional string org_id
  9: optional string subject_id
  10: optional bool can_edit
}

// GET /records/v1/memory/search (records SearchMemories)
struct SearchMemoriesRequest {
  /// 1 to 200 characters: words to find, phrases in double quotation marks, and words with a
  /// leading minus sign to leave out
  1: string query (query)
}

// The result of records SearchMemories
struct SearchMemoriesResult {
  1: list<MemorySearchHit> items
  2: optional string copy_synced_at
  3: optional bool partial
}

// POST /memory/v1/devices/:id/prompts (memory SubmitPrompt)
struct SubmitPromptRequest {
  1: string id (path)
  2: i32 schema_version
  3: string session_id
  4: string runtime_id
  5: string turn
  6: string project_id
  7: string project_name
  8: string harness
  9: string text
  10: string submitted_at
  11: list<string> memory_refs
  12: i32 wait_ms
  13: WriteMeta write_meta
  14: optional string subject_id
  15: optional bool start
  16: optional string op_id
  17: optional string from_session_id
  18: optional bool secretary
}

// The result of memory SubmitPrompt
struct SubmitPromptResult {
  1: PromptOutcome outcome
  2: optional string injection_id
  3: Receipt receipt
}

// One ended turn, without its content
struct EndedTurn {
  1: string turn_id
  2: string session_id
  3: string runtime_id
  4: string turn
  5: string state
  6: string opened_at
  7: string ended_at
  8: optional list<EndedTurn> span
  9: optional bool past
}

// POST /memory/v1/devices/:id/ended-turns (memory ReportEndedTurns)
struct ReportEndedTurnsRequest {
  1: string id (path)
  2: i32 schema_version
  3: list<EndedTurn> turns
}

// The answer for one reported item
struct EndedTurnResult {
  1: string turn_id
  2: TurnReportOutcome result
  3: optional string why
}

// The result of memory ReportEndedTurns
struct ReportEndedTurnsResult {
  1: list<EndedTurnResult> results
}

// POST /memory/v1/devices/:id/secretary-sources (memory TakeSecretarySources)
struct TakeSecretarySourcesRequest {
  1: string id (path)
  2: i32 schema_version
}

// The result of memory TakeSecretarySources
struct TakeSecretarySourcesResult {
  1: i32 looked
  2: i32 queued
  3: bool more
  4: bool skipped
}

enum RunState {
  UNSPECIFIED = 0,
  QUEUED = 1,
  RUNNING = 2,
  WAITING_FOR_CONFIGURATION = 3,
  WAITING_FOR_BUDGET = 4,
  WAITING_FOR_REVIEW = 5,
  DONE = 6,
  FAILED = 7,
  CANCELLED = 8,
}

enum ReviewState {
  UNSPECIFIED = 0,
  OPEN = 1,
  DECIDED = 2,
}

enum ReviewDecision {
  UNSPECIFIED = 0,
  APPROVE = 1,
  REJECT = 2,
  EDIT = 3,
}

enum MemoryRanking {
  UNSPECIFIED = 0,
  MODEL = 1,
  RRF = 2,
  EPISODES = 3,
}

enum RecallNarrowing {
  UNSPECIFIED = 0,
  SHARED_OFF = 1,
  NOTHING = 2,
  ORG_OFF = 3,
}

enum ProposeReason {
  UNSPECIFIED = 0,
  KEPT = 1,
  FOLDED = 2,
  HELD_REVIEW = 3,
  HELD_CONFLICT = 4,
  HELD_CORRECTION = 5,
  ALREADY_REMEMBERED = 6,
  SUPPRESSED = 7,
  LEARN_OFF = 8,
  SHARED_OFF = 9,
  OUTSIDE_PLACE = 10,
  CANNOT_EDIT = 11,
  TARGET_FORGOTTEN = 12,
  ORG_OFF = 13,
}

enum ProposeMemoryOutcome {
  UNSPECIFIED = 0,
  WRITTEN = 1,
  REVISED = 2,
  HELD = 3,
  DROPPED = 4,
}

enum MemoryInjectionState {
  UNSPECIFIED = 0,
  PENDING = 1,
  SENT = 2,
  FAILED = 3,
}

// One run of a memory workflow
struct Run {
  1: string id
  2: string workflow
  3: string version
  4: string trigger
  5: RunState state
  6: optional string reason
  7: optional string step_reached
  8: string created_at
  9: string updated_at
  10: optional string ended_at
  11: optional string org_id
}

// One checkpoint a run reached
struct RunStep {
  1: string id
  2: optional string operation_id
  3: string at
}

// GET /memory/v1/runs (memory ListMemoryRuns)
struct ListMemoryRunsRequest {
  /// only the runs in this state
  1: optional RunState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most runs on one page
  3: optional i32 limit (query)
}

// The result of memory ListMemoryRuns
struct ListMemoryRunsResult {
  1: list<Run> items
  2: PageInfo page
}

// GET /memory/v1/runs/:id (memory GetMemoryRun)
struct GetMemoryRunRequest {
  1: string id (path)
}

// The result of memory GetMemoryRun
struct GetMemoryRunResult {
  1: Run run
  2: list<RunStep> steps
}

// POST /memory/v1/runs/:id/resume (memory ResumeMemoryRun)
struct ResumeMemoryRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of memory ResumeMemoryRun
struct ResumeMemoryRunResult {
  1: Run run
  2: Receipt receipt
}

// POST /memory/v1/runs/:id/cancel (memory CancelMemoryRun)
struct CancelMemoryRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of memory CancelMemoryRun
struct CancelMemoryRunResult {
  1: Run run
  2: Receipt receipt
}

// The version of a memory that a candidate would change
struct ReviewTarget {
  1: string id
  2: string version
  3: string made_by
}

// What approving a candidate writes, and at which level
struct ReviewContent {
  1: string title
  2: string text
  3: list<string> tags
  4: optional string project_id
  5: optional MemoryScope scope
  6: optional string org_id
  7: optional string subject_id
}

// What learning or a note proposed
struct ReviewCandidate {
  1: string draft
  2: string relation
  3: string tier
  4: double score
  5: string reason
  6: optional ReviewTarget target
  7: ReviewContent content
}

// What the proposal rests on
struct ReviewEvidence {
  1: list<string> sources
  2: string outcome
  3: string reason
  4: string report
  5: string turn
}

// A candidate held for the person's decision
struct Review {
  1: string id
  2: string run_id
  3: ReviewCandidate candidate
  4: ReviewEvidence evidence
  5: ReviewState state
  6: optional ReviewDecision decision
  7: optional string decided_at
  8: string created_at
}

// GET /memory/v1/reviews (memory ListMemoryReviews)
struct ListMemoryReviewsRequest {
  /// only the reviews in this state; absent: the open ones
  1: optional ReviewState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most reviews on one page
  3: optional i32 limit (query)
}

// The result of memory ListMemoryReviews
struct ListMemoryReviewsResult {
  1: list<Review> items
  2: PageInfo page
}

// POST /memory/v1/reviews/:id/decide (memory DecideMemoryReview)
struct DecideMemoryReviewRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// approve, edit (with your --title, --text and --tags) or reject
  3: ReviewDecision decision
  /// with edit: your title, one line
  4: optional string title
  /// with edit: your text
  5: optional string text
  /// with edit: a tag, once for each
  6: optional list<string> tags
}

// The result of memory DecideMemoryReview
struct DecideMemoryReviewResult {
  1: Review review
  2: optional Memory memory
  3: Receipt receipt
}

// POST /memory/v1/recalls (memory RecallMemories)
struct RecallMemoriesRequest {
  /// what to recall memories for, in words
  1: string query
  /// recall within this Project's reach, by id (pr_…) or name
  2: optional string project_id
  /// the most memories recalled
  3: optional i32 limit
  /// a memory ref to leave out, id@version, once for each
  4: optional list<string> exclude_refs
  /// recall within this session's reach, by id (se_…)
  5: optional string session_id
  /// recall within this Subject's reach, by id (sj_…)
  6: optional string subject_id
  /// the recall is made for your secretary
  7: optional bool secretary
}

// One recalled memory
struct MemoryRecallItem {
  1: string ref
  2: string title
  3: string section
  4: double score
  5: optional MemoryScope scope
  6: optional string org_id
  7: optional string project_id
  8: optional string subject_id
  9: optional string made_by
  10: optional string updated_at
}

// The result of memory RecallMemories
struct RecallMemoriesResult {
  1: list<MemoryRecallItem> items
  2: MemoryRanking ranking
  3: optional RecallNarrowing narrowed
}

// POST /memory/v1/proposals (memory ProposeMemory)
struct ProposeMemoryRequest {
  1: WriteMeta write_meta
  /// the session whose agent notes it, by id (se_…): its place decides the level
  2: optional string session_id
  /// the note's title, one line
  3: string title
  /// what is worth keeping
  4: string text
  /// a tag, once for each
  5: list<string> tags
  /// the note is made by your secretary
  6: optional bool secretary
  /// the ref of a memory the agent read that this note says is wrong or out of date, id@version
  7: optional string corrects
}

// The result of memory ProposeMemory
struct ProposeMemoryResult {
  1: ProposeMemoryOutcome outcome
  2: string reason
  3: optional Memory memory
  4: optional string memory_id
  5: optional string review_id
  6: Receipt receipt
  7: optional ProposeReason reason_code
  8: optional MemoryScope scope
  9: optional string org_id
  10: optional string project_id
  11: optional string subject_id
}

// GET /memory/v1/injections (memory ListMemoryInjections)
struct ListMemoryInjectionsRequest {
  /// only one session's, by id (se_…)
  1: optional string session_id (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most injections on one page
  3: optional i32 limit (query)
}

// What recall sent for one prompt or agent's message
struct MemoryInjection {
  1: string injection_id
  2: string session_id
  3: string runtime_id
  4: string turn
  5: MemoryInjectionState state
  6: list<string> refs
  7: optional MemoryRanking ranking
  8: optional string used_at
  9: string created_at
  10: bool start
  11: optional string op_id
}

// The result of memory ListMemoryInjections
struct ListMemoryInjectionsResult {
  1: list<MemoryInjection> items
  2: PageInfo page
}

// One memory in the export format
struct ExportedMemory {
  1: string origin
  2: string title
  3: string text
  4: list<string> tags
  5: optional string project_id
  6: MemoryState state
  7: string made_by
  8: optional string source_summary
  9: string created_at
  10: string updated_at
  11: optional MemoryScope scope
  12: optional string org_id
  13: optional string subject_id
}

// GET /memory/v1/export (memory ExportMemories)
struct ExportMemoriesRequest {
  /// the next page: the next_cursor of the page before; absent: the first page
  1: optional string cursor (query)
  /// the most memories on one page
  2: optional i32 limit (query)
}

// The result of memory ExportMemories
struct ExportMemoriesResult {
  1: i32 schema_version
  2: string exported_at
  3: list<ExportedMemory> items
  4: PageInfo page
}

// POST /memory/v1/import-previews (memory PreviewMemoryImport)
struct PreviewMemoryImportRequest {
  1: string content
}

// The result of memory PreviewMemoryImport
struct PreviewMemoryImportResult {
  1: string fingerprint
  2: i32 total
  3: i32 new
  4: i32 duplicate
}

// POST /memory/v1/imports (memory ImportMemories)
struct ImportMemoriesRequest {
  1: WriteMeta write_meta
  /// the part previewed, as the export document's JSON text
  3: string content
  /// the preview's fingerprint; an import whose fingerprint is stale is refused
  4: string fingerprint
}

// The result of memory ImportMemories
struct ImportMemoriesResult {
  2: string fingerprint
  3: i32 total
  4: i32 new
  5: i32 duplicate
  6: Receipt receipt
}
