ALTER TABLE session_held_message ADD COLUMN quote_id TEXT;
ALTER TABLE session_held_message ADD COLUMN quote_excerpt TEXT;
