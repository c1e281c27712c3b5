-- The baseline: the entries handed to the secretary, newest first for its listings.
CREATE TABLE secretary_handed (
  ref TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('inbox', 'session')),
  title TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3, 4)),
  note TEXT,
  quiet INTEGER NOT NULL DEFAULT 0,
  handed_at INTEGER NOT NULL,
  settled_at INTEGER
);

CREATE INDEX secretary_handed_recent ON secretary_handed (handed_at DESC);
