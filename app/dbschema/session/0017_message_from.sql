ALTER TABLE session_message ADD COLUMN from_session TEXT;
ALTER TABLE session_message ADD COLUMN from_agent TEXT;
ALTER TABLE session_message ADD COLUMN from_title TEXT;
