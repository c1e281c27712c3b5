ALTER TABLE session_session ADD COLUMN fork_of TEXT NOT NULL DEFAULT '';
ALTER TABLE session_session ADD COLUMN fork_conversation TEXT NOT NULL DEFAULT '';
ALTER TABLE session_session ADD COLUMN fork_turn TEXT NOT NULL DEFAULT '';
