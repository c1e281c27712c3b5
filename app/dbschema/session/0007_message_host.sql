ALTER TABLE session_message ADD COLUMN host_kind TEXT;
ALTER TABLE session_message ADD COLUMN host_ref TEXT;
