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
  1: optional string query (query)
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
  2: string name
  4: string harness
  5: optional string description
  6: optional string instructions
  12: optional string definition
  13: optional string effort
  14: optional string model
  15: optional string workdir
  16: optional AgentMode mode
  17: optional list<AgentScope> scope (empty_written)
  18: optional string profile
  19: optional TrustDecision folder_trust
  20: optional list<string> skill_ids (empty_written)
}

// POST /agent/v1/agents/:name (agent UpdateAgent)
// POST /sessions/v1/agents/:name (sessions EditAgent)
struct UpdateAgentRequest {
  1: WriteMeta write_meta
  2: string name (path)
  4: optional string harness
  5: optional string description
  6: optional string instructions
  12: optional string effort
  13: optional string model
  14: optional string workdir
  15: optional AgentMode mode
  16: optional list<AgentScope> scope (empty_written)
  17: optional string profile
  18: optional TrustDecision folder_trust
  19: optional string new_name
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
