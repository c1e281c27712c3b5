ALTER TABLE session_message ADD COLUMN people TEXT;
ALTER TABLE session_held_message ADD COLUMN people TEXT;
