// The flow family: flow definitions, checks, versions, runs, tries and decisions.

include "common.thrift"

enum FlowState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  ARCHIVED = 2,
}

enum FlowNodeKind {
  UNSPECIFIED = 0,
  START = 1,
  END = 2,
  AGENT = 3,
  HUMAN = 4,
  IF = 5,
  TEMPLATE = 6,
  MODEL = 7,
  FLOW = 8,
  LOOP = 9,
}

enum FlowRunState {
  UNSPECIFIED = 0,
  RUNNING = 1,
  PAUSED = 2,
  DONE = 3,
  FAILED = 4,
  CANCELLED = 5,
}

// One node of a definition
struct FlowNode {
  1: string id
  2: FlowNodeKind kind
  3: optional string title
  4: optional list<string> after (empty_written)
  5: optional map<string,string> inputs (empty_written)
  6: optional string result
  7: optional map<string,string> outputs (empty_written)
  8: optional string agent
  9: optional string prompt
  10: optional map<string,string> output (empty_written)
  11: optional bool worktree
  12: optional string worktree_base
  13: optional string wait
  14: optional i32 tries
  15: optional string on_fail
  16: optional string assignee
  17: optional string ask
  18: optional map<string,string> fields (empty_written)
  19: optional string when
  20: optional i32 tokens
  21: optional FlowPosition position
  22: optional string flow
  23: optional i32 version
  24: optional string over
}

// A place in the drawing of a flow
struct FlowPosition {
  1: i32 x
  2: i32 y
}

// The width and height of a note
struct FlowSize {
  1: i32 w
  2: i32 h
}

// A note drawn among the nodes
struct FlowNote {
  1: string id
  2: string text
  3: FlowPosition position
  4: FlowSize size
  5: optional string tone
}

// A titled group of nodes
struct FlowGroup {
  1: string id
  2: string title
  3: list<string> nodes
}

// A flow's graph
struct FlowDefinition {
  1: list<FlowNode> nodes
  2: optional list<FlowNote> notes (empty_written)
  3: optional list<FlowGroup> groups (empty_written)
}

// One thing the check found in a definition
struct FlowFinding {
  1: optional string node
  2: optional string field
  3: string message
  4: optional Reason reason
}

// One published version
struct FlowVersionSummary {
  1: i32 number
  2: string interpreter
  3: string published_by
  4: string published_at
}

// A published version with its definition
struct FlowVersion {
  1: string flow
  2: i32 number
  3: string interpreter
  4: FlowDefinition definition
  5: string published_by
  6: string published_at
}

// The cron schedule on which a flow runs by itself, its newest version in its default Subject, for
// its creator
struct FlowSchedule {
  1: string cron
  2: optional string zone
  3: optional string inputs_json
  4: optional string next_at
  5: optional string last_at
  6: optional string last_run
  7: optional string last_reason
}

struct Flow {
  1: string id
  2: string project
  3: string name
  4: string title
  5: optional string description
  6: FlowState state
  7: optional string default_subject
  8: FlowDefinition draft
  9: list<FlowFinding> findings
  10: optional FlowVersionSummary latest
  11: bool can_edit
  12: string version
  13: string created_by
  14: string created_at
  15: string updated_at
  16: optional string archived_at
  17: optional FlowSchedule schedule
}

// A flow as a listing shows it
struct FlowSummary {
  1: string id
  2: string project
  3: string name
  4: string title
  5: FlowState state
  6: optional FlowVersionSummary latest
  7: i32 nodes
  8: bool can_edit
  9: string updated_at
  10: optional FlowLastRun last_run
  11: bool asks_you
  12: optional FlowShape shape
}

// The outline of a flow's graph
struct FlowShape {
  1: list<FlowShapeNode> nodes
  2: list<FlowShapeEdge> edges
}

struct FlowShapeNode {
  1: string id
  2: FlowNodeKind kind
  3: optional string agent
  4: optional FlowPosition position
}

// An edge between two nodes
struct FlowShapeEdge {
  1: string from
  2: string to
  3: optional string port
}

// A flow's latest run
struct FlowLastRun {
  1: string id
  2: string title
  3: FlowRunState state
  4: string created_at
  5: optional string ended_at
}

// GET /flow/v1/projects/:project/flows (flow ListFlows)
struct ListFlowsRequest {
  1: string project (path)
  /// only the flows in this state
  2: optional FlowState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  3: optional string cursor (query)
  /// the most flows on one page, 1 to 500
  4: optional i32 limit (query)
}

// The result of flow ListFlows
struct ListFlowsResult {
  1: list<FlowSummary> items
  2: PageInfo page
}

// POST /flow/v1/projects/:project/flows (flow CreateFlow)
struct CreateFlowRequest {
  1: WriteMeta write_meta
  2: string project (path)
  /// the flow's name, unique in its Project
  3: string name
  /// the flow's title, one line
  4: optional string title
  /// what the flow is for
  5: optional string description
  /// the Subject its scheduled runs are made in, by id (sj_…)
  6: optional string default_subject
  /// the flow's graph as a JSON object ({"nodes":[…]}); not with --text
  7: optional FlowDefinition definition
  /// a flow file's text, in --format; not with --definition
  8: optional string text
  /// the flow file's format, "yaml" (the default) or "json"
  9: optional string format
}

// The result of flow CreateFlow
struct CreateFlowResult {
  1: Flow flow
  2: Receipt receipt
}

// GET /flow/v1/flows/:id (flow GetFlow)
struct GetFlowRequest {
  1: string id (path)
}

// The result of flow GetFlow
struct GetFlowResult {
  1: Flow flow
}

// PATCH /flow/v1/flows/:id (flow UpdateFlow)
struct UpdateFlowRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the flow's new title, one line
  3: optional string title
  /// what the flow is for
  4: optional string description
  /// the Subject its scheduled runs are made in, by id (sj_…)
  5: optional string default_subject
  /// a new draft: the flow's graph as a JSON object ({"nodes":[…]}); not with --text
  6: optional FlowDefinition definition
  /// a new draft as a flow file's text, in --format; not with --definition
  7: optional string text
  /// the flow file's format, "yaml" (the default) or "json"
  8: optional string format
  /// the flow's version as you read it: the write is refused when it changed since
  9: optional string expected_version
  /// an optional field to take away, "description" or "default_subject", once for each
  10: optional list<string> clear (empty_written)
}

// The result of flow UpdateFlow
struct UpdateFlowResult {
  1: Flow flow
  2: Receipt receipt
}

// POST /flow/v1/flows/:id/check (flow CheckFlow)
struct CheckFlowRequest {
  1: string id (path)
  /// the flow's graph to check, as a JSON object ({"nodes":[…]})
  2: optional FlowDefinition definition
  /// a flow file's text to check, in --format
  3: optional string text
  /// the flow file's format, "yaml" (the default) or "json"
  4: optional string format
}

// The result of flow CheckFlow
struct CheckFlowResult {
  1: list<FlowFinding> findings
}

// POST /flow/v1/flows/:id/versions (flow PublishFlow)
struct PublishFlowRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the flow's version as you read it: the publish is refused when it changed since
  3: optional string expected_version
}

// The result of flow PublishFlow
struct PublishFlowResult {
  1: Flow flow
  2: FlowVersion published
  3: Receipt receipt
}

// POST /flow/v1/flows/:id/archive (flow ArchiveFlow)
struct ArchiveFlowRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// false makes the flow active again; otherwise it is archived
  3: optional bool archived
}

// The result of flow ArchiveFlow
struct ArchiveFlowResult {
  1: Flow flow
  2: Receipt receipt
}

// POST /flow/v1/flows/:id/schedule (flow SetFlowSchedule)
struct SetFlowScheduleRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// five cron fields, such as "0 9 * * 1-5"
  3: optional string cron
  /// an IANA time zone, such as Asia/Shanghai; UTC when absent
  4: optional string zone
  /// the runs' inputs by name, as the text of a JSON object
  5: optional string inputs_json
  /// takes the schedule away, with none of --cron, --zone and --inputs-json
  6: optional bool off
  /// the flow's version as you read it: the write is refused when it changed since
  7: optional string expected_version
}

// The result of flow SetFlowSchedule
struct SetFlowScheduleResult {
  1: Flow flow
  2: Receipt receipt
}

// GET /flow/v1/flows/:id/versions (flow ListFlowVersions)
struct ListFlowVersionsRequest {
  1: string id (path)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most versions on one page, 1 to 500
  3: optional i32 limit (query)
}

// The result of flow ListFlowVersions
struct ListFlowVersionsResult {
  1: list<FlowVersionSummary> items
  2: PageInfo page
}

// GET /flow/v1/flows/:id/versions/:number (flow GetFlowVersion)
struct GetFlowVersionRequest {
  1: string id (path)
  2: i32 number (path)
}

// The result of flow GetFlowVersion
struct GetFlowVersionResult {
  1: FlowVersion version
}

// GET /flow/v1/flows/:id/export (flow ExportFlow)
struct ExportFlowRequest {
  1: string id (path)
  /// the published version to write, by number; absent: the draft
  2: optional i32 version (query)
  /// "yaml" (the default) or "json"
  3: optional string format (query)
}

// The result of flow ExportFlow
struct ExportFlowResult {
  1: string text
  2: string format
}

enum FlowNodeState {
  UNSPECIFIED = 0,
  WAITING = 1,
  RUNNING = 2,
  SKIPPED = 3,
  DONE = 4,
  FAILED = 5,
}

enum FlowAttemptState {
  UNSPECIFIED = 0,
  SENDING = 1,
  WORKING = 2,
  NUDGED = 3,
  DONE = 4,
  FAILED = 5,
}

// One try of a node of a run
struct FlowAttempt {
  1: i32 number
  2: FlowAttemptState state
  3: optional string session_id
  4: optional string output
  5: i32 nudges
  6: optional string reason
  7: string started_at
  8: optional string ended_at
  9: optional string assignee
  10: optional string ask
  11: bool can_decide
  12: optional list<FlowInnerRun> runs (empty_written)
  13: optional string reads
  14: optional string given
  15: optional i32 tokens
}

// An inner run that a try started
struct FlowInnerRun {
  1: string id
  2: string title
  3: optional i32 item
  4: FlowRunState state
  5: optional string reason
}

// On an inner run, what started it
struct FlowRunOuter {
  1: string run
  2: string title
  3: string node
  4: optional i32 item
}

// One node of a run
struct FlowRunNode {
  1: string node
  2: FlowNodeState state
  3: optional string port
  4: list<FlowAttempt> attempts
  5: optional string reason
}

// A run with its nodes
struct FlowRun {
  1: string id
  2: string flow
  3: string flow_name
  4: i32 number
  5: string title
  6: i32 version
  7: string project
  8: string subject
  9: string starter
  10: string inputs
  11: FlowRunState state
  12: optional string reason
  13: optional string outputs
  14: list<FlowRunNode> nodes
  15: FlowDefinition definition
  16: bool can_cancel
  17: string created_at
  18: string updated_at
  19: optional string ended_at
  20: bool can_command
  21: optional FlowRunOuter outer
  22: optional string step
  23: optional bool draft
}

// A Session that the run or one of its inner runs made
struct FlowRunSession {
  1: string session_id
  2: string node
  3: i32 attempt
  4: FlowAttemptState state
  5: optional string run
  6: optional string path
}

// The body of a "run" frame of the flow feed
// A run as a listing shows it
struct FlowRunSummary {
  1: string id
  2: string flow
  3: i32 number
  4: string title
  5: string subject
  6: string starter
  7: FlowRunState state
  8: list<FlowRunSession> sessions
  9: string created_at
  10: string updated_at
  11: bool asks_you
  12: optional FlowRunOuter outer
  13: optional string step
  14: optional bool draft
}

// POST /flow/v1/flows/:id/runs (flow StartFlowRun)
struct StartFlowRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the Subject it runs in, by id (sj_…)
  3: string subject
  /// the run's inputs by name, as the text of a JSON object
  4: optional string inputs_json
  /// the published version to run, by number; absent: the newest
  5: optional i32 version
  /// runs the saved draft as a test run, without --version
  6: optional bool draft
  /// with --draft: the flow's version at which you saw the draft
  7: optional string expected_version
}

// The result of flow StartFlowRun
struct StartFlowRunResult {
  1: FlowRun run
  2: Receipt receipt
}

// POST /flow/v1/flows/:id/steps (flow StartFlowStep)
struct StartFlowStepRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the node to run alone, by id (neither a start nor an end node)
  3: string node
  /// the Subject it runs in, by id (sj_…)
  4: string subject
  /// the values the node reads, by their references (such as "inputs.topic"), as the text of a JSON
  /// object
  5: optional string values_json
  /// the published version whose node runs, by number; absent: the saved draft's
  6: optional i32 version
}

// The result of flow StartFlowStep
struct StartFlowStepResult {
  1: FlowRun run
  2: Receipt receipt
}

// GET /flow/v1/flows/:id/steps/:node (flow GetFlowStep)
struct GetFlowStepRequest {
  1: string id (path)
  2: string node (path)
  /// the published version whose node is read, by number; absent: the saved draft's
  3: optional i32 version (query)
}

// One value a step reads
struct FlowStepValue {
  1: string ref
  2: string type
  3: optional string value
  4: optional string run
}

// What a step run of a node reads
struct FlowStep {
  1: string node
  2: list<FlowStepValue> values
  3: list<FlowFinding> findings
  4: bool can_run
  5: optional string why
}

// The result of flow GetFlowStep
struct GetFlowStepResult {
  1: FlowStep step
}

// GET /flow/v1/flows/:id/runs (flow ListFlowRuns)
struct ListFlowRunsRequest {
  1: string id (path)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most runs on one page, 1 to 500
  3: optional i32 limit (query)
}

// GET /flow/v1/subjects/:subject/runs (flow ListSubjectFlowRuns)
struct ListSubjectFlowRunsRequest {
  1: string subject (path)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most runs on one page, 1 to 500
  3: optional i32 limit (query)
}

// The result of flow ListFlowRuns
// The result of flow ListSubjectFlowRuns
struct ListFlowRunsResult {
  1: list<FlowRunSummary> items
  2: PageInfo page
}

// GET /flow/v1/sessions/:session/run (flow GetSessionFlowRun)
struct GetSessionFlowRunRequest {
  1: string session (path)
}

// The result of flow GetSessionFlowRun
struct GetSessionFlowRunResult {
  1: FlowRunSummary run
  2: string node
  3: i32 attempt
}

// GET /flow/v1/runs/:id (flow GetFlowRun)
struct GetFlowRunRequest {
  1: string id (path)
}

// The result of flow GetFlowRun
struct GetFlowRunResult {
  1: FlowRun run
}

// POST /flow/v1/runs/:id/cancel (flow CancelFlowRun)
struct CancelFlowRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of flow CancelFlowRun
struct CancelFlowRunResult {
  1: FlowRun run
  2: Receipt receipt
}

// POST /flow/v1/runs/:id/decide (flow DecideFlowNode)
struct DecideFlowNodeRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the waiting human node's id
  3: string node
  /// "approved" or "rejected"
  4: string decision
  /// the node's fields given with an approval, as the text of a JSON object
  5: optional string fields_json
  /// a comment on the decision, at most 4000 bytes
  6: optional string comment
}

// The result of flow DecideFlowNode
struct DecideFlowNodeResult {
  1: FlowRun run
  2: Receipt receipt
}

// POST /flow/v1/runs/:id/pause (flow PauseFlowRun)
struct PauseFlowRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// runs a paused run on; without it the run is paused
  3: optional bool resume
}

// The result of flow PauseFlowRun
struct PauseFlowRunResult {
  1: FlowRun run
  2: Receipt receipt
}

// POST /flow/v1/runs/:id/retry (flow RetryFlowRun)
struct RetryFlowRunRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of flow RetryFlowRun
struct RetryFlowRunResult {
  1: FlowRun run
  2: Receipt receipt
}

// POST /flow/v1/outputs (flow SubmitFlowOutput)
struct SubmitFlowOutputRequest {
  1: WriteMeta write_meta
  /// the Session the Agent works in, the Session of a running try, by id (se_…)
  2: string session_id
  /// "done" or "blocked"
  3: string state
  /// with blocked: says why
  4: optional string text
  /// with done: one JSON object of the fields the node's prompt names, each of its type, as text
  5: optional string output_json
}

// The result of flow SubmitFlowOutput
struct SubmitFlowOutputResult {
  1: string run
  2: string node
  3: i32 attempt
  4: FlowAttemptState state
  5: Receipt receipt
}
