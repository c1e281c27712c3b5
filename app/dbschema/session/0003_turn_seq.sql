-- Turns made before this step keep seq 0.
ALTER TABLE session_turn ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
CREATE INDEX session_message_turn ON session_message (turn_id);
CREATE INDEX session_request_turn ON session_request (turn_id);
CREATE INDEX session_turn_seq ON session_turn (session_id, seq);
