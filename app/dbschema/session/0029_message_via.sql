ALTER TABLE session_message ADD COLUMN via_run TEXT;
ALTER TABLE session_message ADD COLUMN via_title TEXT;
