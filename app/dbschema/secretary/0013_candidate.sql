-- Messages of watched group chats to nobody in particular, and what the secretary judged.
CREATE TABLE secretary_candidate (
  chat TEXT NOT NULL,
  seq INTEGER NOT NULL,
  topic INTEGER NOT NULL DEFAULT 0,
  place TEXT NOT NULL,
  topic_title TEXT,
  author TEXT NOT NULL,
  body TEXT NOT NULL,
  state INTEGER NOT NULL,
  mode TEXT NOT NULL,
  decision TEXT,
  reason TEXT,
  at INTEGER NOT NULL,
  given_at INTEGER,
  decided_at INTEGER,
  PRIMARY KEY (chat, seq)
);

CREATE INDEX secretary_candidate_at ON secretary_candidate (at DESC);
