ALTER TABLE session_session ADD COLUMN flow_step TEXT;
