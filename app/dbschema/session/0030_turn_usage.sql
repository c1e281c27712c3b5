ALTER TABLE session_turn ADD COLUMN usage_state INTEGER NOT NULL DEFAULT 0 CHECK (usage_state IN (0, 1, 2, 3));
ALTER TABLE session_turn ADD COLUMN usage_input INTEGER;
ALTER TABLE session_turn ADD COLUMN usage_cache_read INTEGER;
ALTER TABLE session_turn ADD COLUMN usage_cache_write INTEGER;
ALTER TABLE session_turn ADD COLUMN usage_output INTEGER;
ALTER TABLE session_turn ADD COLUMN usage_reasoning INTEGER;
ALTER TABLE session_turn ADD COLUMN started_by TEXT;
ALTER TABLE session_turn ADD COLUMN started_from TEXT;
ALTER TABLE session_turn ADD COLUMN started_via TEXT;
