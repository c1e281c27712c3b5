ALTER TABLE session_held_message ADD COLUMN session_refs TEXT;
