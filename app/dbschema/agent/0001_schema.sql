-- The baseline: the hosted agents, their scope entries and the module's facts.
CREATE TABLE agent_hosted (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  harness TEXT NOT NULL,
  instructions TEXT NOT NULL DEFAULT '',
  offer_problem TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  effort TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  workdir TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'ask' CHECK (mode IN ('ask', 'bypass'))
);

CREATE TABLE agent_scope (
  agent TEXT NOT NULL REFERENCES agent_hosted (name) ON DELETE CASCADE,
  org_id TEXT NOT NULL DEFAULT '',
  project_id TEXT NOT NULL DEFAULT '',
  subject_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (agent, org_id, project_id, subject_id)
);

CREATE TABLE agent_fact (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
