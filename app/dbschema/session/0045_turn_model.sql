ALTER TABLE session_turn ADD COLUMN model TEXT;
