CREATE INDEX session_turn_opened ON session_turn (opened_at);
