ALTER TABLE session_turn ADD COLUMN injections TEXT;
ALTER TABLE session_turn ADD COLUMN memory_refs TEXT;
