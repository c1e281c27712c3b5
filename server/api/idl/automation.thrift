// The automation family: scheduled work, its targets and firings.

include "common.thrift"

enum AutomationKind {
  UNSPECIFIED = 0,
  PROMPT = 1,
  FLOW = 2,
}

enum AutomationState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  PAUSED = 2,
  ARCHIVED = 3,
}

enum AutomationRunState {
  UNSPECIFIED = 0,
  FIRED = 1,
  REFUSED = 2,
}

// What a PROMPT automation starts
struct PromptTarget {
  1: string agent
  2: string subject
  3: string prompt
  5: optional bool worktree
}

// What a FLOW automation starts
struct FlowTarget {
  1: string flow
  2: string subject
  3: optional string inputs_json
}

struct Automation {
  1: string id
  2: string title
  3: optional string description
  4: AutomationKind kind
  5: AutomationState state
  6: optional PromptTarget prompt (empty_written)
  7: optional FlowTarget flow (empty_written)
  8: AutomationSchedule schedule
  9: string version
  10: string created_by
  11: string created_at
  12: string updated_at
  13: optional string archived_at
}

// When an automation fires
struct AutomationSchedule {
  1: string cron
  2: optional string zone
  3: optional string next_at
  4: optional string last_at
  5: optional string last_reason
}

// An automation as a listing shows it
struct AutomationSummary {
  1: string id
  2: string title
  3: AutomationKind kind
  4: AutomationState state
  5: optional string next_at
  6: optional string last_at
  7: string updated_at
}

// POST /automation/v1/automations (automation CreateAutomation)
struct CreateAutomationRequest {
  1: WriteMeta write_meta
  /// the automation's title, one line
  2: string title
  /// what the automation is for
  3: optional string description
  /// prompt starts an Agent on a prompt; flow starts a flow's run
  4: AutomationKind kind
  /// when it fires, a cron schedule of five fields, such as "0 9 * * 1-5"
  5: string cron
  /// an IANA time zone, such as Asia/Shanghai; UTC when absent
  6: optional string zone
  /// for a prompt: one of the account's Agents, by its name or as owner:name
  7: optional string agent
  /// the Subject its Sessions or runs are made in, by id (sj_…)
  8: optional string subject
  /// for a prompt: the first message of each Session it starts
  9: optional string prompt
  /// for a prompt: each Session works in a new worktree of the Agent's folder
  11: optional bool worktree
  /// for a flow: the flow's id, whose newest published version runs
  12: optional string flow
  /// for a flow: its start inputs by name, as the text of a JSON object
  13: optional string inputs_json
}

// The result of automation CreateAutomation
struct CreateAutomationResult {
  1: Automation automation
  2: Receipt receipt
}

// GET /automation/v1/automations (automation ListAutomations)
struct ListAutomationsRequest {
  /// only the automations in this state
  1: optional AutomationState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most automations on one page, 1 to 500
  3: optional i32 limit (query)
}

// The result of automation ListAutomations
struct ListAutomationsResult {
  1: list<AutomationSummary> items
  2: PageInfo page
}

// GET /automation/v1/automations/:id (automation GetAutomation)
struct GetAutomationRequest {
  1: string id (path)
}

// The result of automation GetAutomation
struct GetAutomationResult {
  1: Automation automation
}

// PATCH /automation/v1/automations/:id (automation UpdateAutomation)
struct UpdateAutomationRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the automation's new title, one line
  3: optional string title
  /// what the automation is for
  4: optional string description
  /// when it fires, a cron schedule of five fields, such as "0 9 * * 1-5"
  5: optional string cron
  /// an IANA time zone, such as Asia/Shanghai
  6: optional string zone
  /// for a prompt: one of the account's Agents, by its name or as owner:name
  7: optional string agent
  /// the Subject its Sessions or runs are made in, by id (sj_…)
  8: optional string subject
  /// for a prompt: the first message of each Session it starts
  9: optional string prompt
  /// for a prompt: each Session works in a new worktree of the Agent's folder
  11: optional bool worktree
  /// for a flow: the flow's id, whose newest published version runs
  12: optional string flow
  /// for a flow: its start inputs by name, as the text of a JSON object
  13: optional string inputs_json
  /// the automation's version as you read it: the write is refused when it changed since
  14: optional string expected_version
  /// an optional field to take away ("description"), once for each
  15: optional list<string> clear (empty_written)
}

// The result of automation UpdateAutomation
struct UpdateAutomationResult {
  1: Automation automation
  2: Receipt receipt
}

// POST /automation/v1/automations/:id/pause (automation PauseAutomation)
struct PauseAutomationRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// runs a paused automation on, from the next due time after now; without it the automation is
  /// paused
  3: optional bool resume
}

// The result of automation PauseAutomation
struct PauseAutomationResult {
  1: Automation automation
  2: Receipt receipt
}

// POST /automation/v1/automations/:id/archive (automation ArchiveAutomation)
struct ArchiveAutomationRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// false makes the automation active again; otherwise it is archived
  3: optional bool archived
}

// The result of automation ArchiveAutomation
struct ArchiveAutomationResult {
  1: Automation automation
  2: Receipt receipt
}

// One firing of an automation
struct AutomationRun {
  1: string id
  2: string automation
  3: AutomationKind kind
  4: AutomationRunState state
  5: string due_at
  6: string fired_at
  7: optional string session_id
  8: optional string run
  9: optional string reason
}

// GET /automation/v1/automations/:id/runs (automation ListAutomationRuns)
struct ListAutomationRunsRequest {
  1: string id (path)
  /// the next page: the next_cursor of the page before; absent: the first page
  2: optional string cursor (query)
  /// the most firings on one page, 1 to 500
  3: optional i32 limit (query)
}

// The result of automation ListAutomationRuns
struct ListAutomationRunsResult {
  1: list<AutomationRun> items
  2: PageInfo page
}
