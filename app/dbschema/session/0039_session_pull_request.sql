ALTER TABLE session_session ADD COLUMN pull_request TEXT;
