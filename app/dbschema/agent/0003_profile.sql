-- The harness profile an agent's sessions run with; empty runs the harness on its own settings.
ALTER TABLE agent_hosted ADD COLUMN profile TEXT NOT NULL DEFAULT '';
