-- Six approval modes. The column is replaced in place rather than the table rebuilt: dropping
-- agent_hosted here, with foreign keys on, would take every scope entry with it.
ALTER TABLE agent_hosted ADD COLUMN mode_six TEXT NOT NULL DEFAULT 'ask'
  CHECK (mode_six IN ('plan', 'ask', 'edits', 'auto', 'dont_ask', 'bypass'));
UPDATE agent_hosted SET mode_six = mode;
ALTER TABLE agent_hosted DROP COLUMN mode;
ALTER TABLE agent_hosted RENAME COLUMN mode_six TO mode;
