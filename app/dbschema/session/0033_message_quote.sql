ALTER TABLE session_message ADD COLUMN quote_id TEXT;
ALTER TABLE session_message ADD COLUMN quote_excerpt TEXT;
