ALTER TABLE session_turn ADD COLUMN context_tokens INTEGER;
ALTER TABLE session_turn ADD COLUMN context_window INTEGER;
