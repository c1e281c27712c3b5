-- The turn register: the turns of this device's sessions that memory may still be told of, one
-- row a turn, under the login (account and upload epoch) they were written under.
CREATE TABLE memory_turn (
  runtime_id TEXT NOT NULL,
  turn TEXT NOT NULL,
  session_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  epoch TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  turn_id TEXT,
  state TEXT,
  ended_at INTEGER,
  ready INTEGER NOT NULL DEFAULT 0 CHECK (ready IN (0, 1)),
  kept_from INTEGER,
  span TEXT,
  span_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (runtime_id, turn)
);

CREATE INDEX memory_turn_span ON memory_turn (span) WHERE span IS NOT NULL;

CREATE INDEX memory_turn_ready ON memory_turn (account_id, ready, kept_from);

CREATE TABLE memory_fact (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
