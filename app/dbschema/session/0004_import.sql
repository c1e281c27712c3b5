ALTER TABLE session_session ADD COLUMN origin TEXT NOT NULL DEFAULT 'live' CHECK (origin IN ('live', 'imported'));
ALTER TABLE session_session ADD COLUMN import_key TEXT;
CREATE UNIQUE INDEX session_session_import ON session_session (import_key) WHERE import_key IS NOT NULL;

CREATE TABLE session_conversation (
  conversation TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  PRIMARY KEY (conversation, session_id)
);
CREATE INDEX session_conversation_session ON session_conversation (session_id);
-- Every session keeps the conversation it is on.
INSERT INTO session_conversation (conversation, session_id)
  SELECT harness_conversation, id FROM session_session WHERE harness_conversation IS NOT NULL;

ALTER TABLE session_turn ADD COLUMN native_id TEXT;
CREATE UNIQUE INDEX session_turn_native ON session_turn (runtime_id, native_id) WHERE native_id IS NOT NULL;
