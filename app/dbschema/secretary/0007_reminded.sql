-- Inbox items whose reminder came due and that the secretary was told of.
CREATE TABLE secretary_reminded (
  ref TEXT PRIMARY KEY,
  until TEXT NOT NULL,
  at INTEGER NOT NULL
);
