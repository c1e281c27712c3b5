-- A CHECK cannot be altered in place: the table is rebuilt with the wider state range.
CREATE TABLE session_request_next (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  runtime_id TEXT NOT NULL REFERENCES session_runtime (id),
  ext_id TEXT NOT NULL,
  turn_id TEXT,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  choices TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3, 4, 5)),
  answer_choice TEXT,
  answer_text TEXT,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER,
  seq INTEGER NOT NULL,
  questions TEXT,
  answers TEXT,
  closed_reason TEXT,
  UNIQUE (runtime_id, ext_id)
);
INSERT INTO session_request_next (id, session_id, runtime_id, ext_id, turn_id, kind, text, choices,
    state, answer_choice, answer_text, created_at, resolved_at, seq)
  SELECT id, session_id, runtime_id, ext_id, turn_id, kind, text, choices, state, answer_choice,
    answer_text, created_at, resolved_at, seq FROM session_request;
DROP TABLE session_request;
ALTER TABLE session_request_next RENAME TO session_request;
CREATE INDEX session_request_session ON session_request (session_id, created_at DESC);
CREATE INDEX session_request_open ON session_request (session_id, created_at DESC, id) WHERE state = 1;
CREATE INDEX session_request_open_runtime ON session_request (runtime_id) WHERE state = 1;
CREATE INDEX session_request_turn ON session_request (turn_id);
