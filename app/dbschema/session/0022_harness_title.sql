ALTER TABLE session_session ADD COLUMN harness_title TEXT NOT NULL DEFAULT '';
