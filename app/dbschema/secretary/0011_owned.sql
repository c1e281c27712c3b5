-- Objects owned by worker sessions, and what was passed through to them.
CREATE TABLE secretary_owned (
  object TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('github', 'topic')),
  worker TEXT NOT NULL,
  how TEXT NOT NULL,
  at INTEGER NOT NULL
);

CREATE INDEX secretary_owned_worker ON secretary_owned (worker);

CREATE TABLE secretary_passed (
  item TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('card', 'message')),
  version TEXT NOT NULL,
  worker TEXT NOT NULL,
  object TEXT NOT NULL,
  title TEXT NOT NULL,
  text TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3)),
  why TEXT NOT NULL DEFAULT '',
  marked INTEGER NOT NULL DEFAULT 0,
  told INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL,
  settled_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX secretary_passed_state ON secretary_passed (state, at);
