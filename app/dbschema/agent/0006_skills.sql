-- The skills an agent enables, a JSON array of skill ids.
ALTER TABLE agent_hosted ADD COLUMN skill_ids TEXT NOT NULL DEFAULT '[]';
