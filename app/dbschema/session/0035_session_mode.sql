ALTER TABLE session_session ADD COLUMN mode_choice TEXT NOT NULL DEFAULT '';
