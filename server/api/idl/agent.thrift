// The agent family: approval modes, hosted agents and their deliveries.

include "common.thrift"

enum TrustDecision {
  UNSPECIFIED = 0,
  TRUST = 1,
  DISTRUST = 2,
}

enum AgentMode {
  UNSPECIFIED = 0,
  ASK = 1,
  BYPASS = 2,
  PLAN = 3,
  EDITS = 4,
  AUTO = 5,
  DONT_ASK = 6,
}

// One place of an agent's scope: the participants of the place's subjects that the agent's owner
// takes part in may hand the agent work
struct AgentScope {
  1: string project_id
  2: optional string subject_id
  3: optional bool inactive
  4: optional string org_id
}

// An agent the caller may hand work to, as the account server lists it: one of the caller's own, or
// another's whose scope holds a subject the caller shares
struct AgentCard {
  1: string id
  2: string owner
  3: string name
  4: string description
  5: optional string serving_device
  6: optional string serving_device_name
  7: list<string> offered_by
  10: optional bool paused
  11: optional string harness
  12: optional AgentMode mode
  13: optional list<AgentScope> scope
  14: optional string workdir
}

// One agent as a device offers it to the account server
struct OfferedAgent {
  1: string name
  2: string description
  5: optional bool paused
  6: optional string harness
  7: optional AgentMode mode
  8: optional string workdir
  9: optional list<AgentScope> scope
  10: optional list<string> skill_ids (empty_written)
}

// PUT /sessions/v1/devices/:device/agents (sessions OfferAgents)
// The whole list of agents a device offers
// It replaces what that device offered before
struct OfferAgentsRequest {
  1: string device (path)
  2: string device_name
  3: list<OfferedAgent> agents
}

// An offered agent that the account server refused to list, and why
struct OfferRefusal {
  1: string name
  2: string reason
}

// The result of sessions OfferAgents
struct OfferAgentsResult {
  1: list<string> serving
  2: list<OfferRefusal> refused
  3: optional list<UnselectedSkills> unselected
}

// Skills taken off one agent's selection
struct UnselectedSkills {
  1: string name
  2: list<string> skill_ids
}

// GET /sessions/v1/agents (sessions ListAgents)
struct ListAgentsRequest {
  /// a text that finds the agents by their names
  1: optional string query (query)
  /// only the agents you may hand work to in this Subject, by id (sj_…)
  2: optional string subject (query)
}

// The result of sessions ListAgents
struct ListAgentsResult {
  1: list<AgentCard> items
}

// An agent this device hosts, as the host's agent service keeps it
struct HostedAgent {
  1: string name
  2: string description
  5: string harness
  6: string instructions
  8: bool listed
  9: optional string problem
  10: string created_at
  11: string updated_at
  16: bool paused
  17: optional string definition
  18: optional string effort
  19: optional string model
  20: optional string workdir
  21: optional AgentMode mode
  22: optional list<AgentScope> scope
  23: optional string profile
  24: optional TrustDecision folder_trust
  25: optional list<string> skill_ids (empty_written)
}

// GET /agent/v1/agents (agent ListHostedAgents)
struct ListHostedAgentsRequest {}

// The result of agent ListHostedAgents
struct ListHostedAgentsResult {
  1: list<HostedAgent> items
}

// GET /agent/v1/agents/:name (agent GetHostedAgent)
struct GetHostedAgentRequest {
  1: string name (path)
}

// The result of agent GetHostedAgent
// The result of agent CreateAgent
// The result of agent UpdateAgent
// The result of agent PauseAgent
// The result of agent ResumeAgent
struct HostedAgentResult {
  1: HostedAgent agent
  2: optional Receipt receipt
}

// POST /agent/v1/agents (agent CreateAgent)
struct CreateAgentRequest {
  1: WriteMeta write_meta
  /// the agent's name on this device: 1 to 64 letters, digits, '.', '_' or '-', with no space
  2: string name
  /// the harness it runs, as quav harness list names it (claude, codex, kimi, dsh, echo)
  4: string harness
  /// one line that says what the agent is for
  5: optional string description
  /// what the agent is told at the start of each of its sessions
  6: optional string instructions
  /// an agent's definition, in the form of a hosted agent's definition: read first, the other flags
  /// laid over it
  12: optional string definition
  /// the reasoning effort its runs ask for, a level its harness offers; absent: the harness's
  /// default
  13: optional string effort
  /// the model its runs use, by id or alias; absent: the harness's default
  14: optional string model
  /// the folder on this device its sessions start in, an absolute path
  15: optional string workdir
  /// how it asks before acting: plan, ask, edits, auto, dont_ask or bypass
  16: optional AgentMode mode
  /// where it may work: PROJECT, PROJECT/SUBJECT or org:ORG, once for each; none for nowhere in
  /// particular
  17: optional list<AgentScope> scope (empty_written)
  /// the harness profile its runs use, by name
  18: optional string profile
  /// whether its harness trusts the folder without asking: trust or distrust
  19: optional TrustDecision folder_trust
  /// a skill it enables, by id (sk_…)
  20: optional list<string> skill_ids (empty_written)
}

// POST /agent/v1/agents/:name (agent UpdateAgent)
// POST /sessions/v1/agents/:name (sessions EditAgent)
struct UpdateAgentRequest {
  1: WriteMeta write_meta
  2: string name (path)
  /// the harness it runs, as quav harness list names it
  4: optional string harness
  /// one line that says what the agent is for
  5: optional string description
  /// what the agent is told at the start of each of its sessions
  6: optional string instructions
  /// the reasoning effort its runs ask for, a level its harness offers
  12: optional string effort
  /// the model its runs use, by id or alias
  13: optional string model
  /// the folder on this device its sessions start in, an absolute path
  14: optional string workdir
  /// how it asks before acting: plan, ask, edits, auto, dont_ask or bypass
  15: optional AgentMode mode
  /// where it may work: PROJECT, PROJECT/SUBJECT or org:ORG, once for each; none clears it
  16: optional list<AgentScope> scope (empty_written)
  /// the harness profile its runs use, by name
  17: optional string profile
  /// whether its harness trusts the folder without asking: trust or distrust
  18: optional TrustDecision folder_trust
  /// a new name for the agent, its scope and this device's sessions following it
  19: optional string new_name
  /// a skill it enables, by id (sk_…)
  20: optional list<string> skill_ids (empty_written)
}

// POST /agent/v1/agents/:name/pause (agent PauseAgent)
// POST /agent/v1/agents/:name/resume (agent ResumeAgent)
// POST /sessions/v1/agents/:name/pause (sessions PauseAgent)
// POST /sessions/v1/agents/:name/resume (sessions ResumeAgent)
struct PauseAgentRequest {
  1: WriteMeta write_meta
  2: string name (path)
}

// POST /agent/v1/agents/:name/delete (agent DeleteAgent)
// POST /sessions/v1/agents/:name/delete (sessions DeleteAgent)
struct DeleteAgentRequest {
  1: WriteMeta write_meta
  2: string name (path)
}

// The result of agent DeleteAgent
// The result of sessions DeleteAgent
struct DeleteAgentResult {
  1: Receipt receipt
}

// The result of sessions PauseAgent
struct PauseAgentResult {
  1: Receipt receipt
}

// The result of sessions ResumeAgent
struct ResumeAgentResult {
  1: Receipt receipt
}

// The result of sessions EditAgent
struct EditAgentResult {
  1: Receipt receipt
}
