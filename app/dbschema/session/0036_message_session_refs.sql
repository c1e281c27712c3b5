ALTER TABLE session_message ADD COLUMN session_refs TEXT;
