ALTER TABLE session_session ADD COLUMN automation TEXT NOT NULL DEFAULT '';
