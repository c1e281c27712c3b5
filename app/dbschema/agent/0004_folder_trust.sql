-- Whether an agent's harness loads its folder's own configuration; earlier agents trust theirs.
ALTER TABLE agent_hosted ADD COLUMN folder_trust TEXT NOT NULL DEFAULT 'trust'
  CHECK (folder_trust IN ('trust', 'distrust'));
