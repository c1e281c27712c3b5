ALTER TABLE session_session ADD COLUMN work_path TEXT;
