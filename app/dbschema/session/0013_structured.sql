ALTER TABLE session_request ADD COLUMN detail TEXT;
ALTER TABLE session_message ADD COLUMN host_args TEXT;
ALTER TABLE session_message ADD COLUMN actions TEXT;
ALTER TABLE session_message ADD COLUMN memory TEXT;
ALTER TABLE session_turn ADD COLUMN source INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_turn ADD COLUMN end_reason INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_runtime ADD COLUMN end_reason INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_runtime ADD COLUMN stop_intent TEXT;
ALTER TABLE session_session ADD COLUMN goal TEXT;
