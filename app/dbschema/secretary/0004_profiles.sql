-- Saved hand-over profiles, and what each arrival was decided as so it is decided once.
CREATE TABLE secretary_profile (
  name TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  updated INTEGER NOT NULL
);

CREATE TABLE secretary_decided (
  ref TEXT PRIMARY KEY,
  seen TEXT NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('hand', 'suggest', 'keep')),
  at INTEGER NOT NULL
);
