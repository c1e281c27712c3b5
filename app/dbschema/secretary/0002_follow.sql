-- The sessions the secretary follows, and the last status it was told of for each.
CREATE TABLE secretary_followed (
  session_id TEXT PRIMARY KEY,
  started INTEGER NOT NULL DEFAULT 0,
  status_seen INTEGER NOT NULL DEFAULT 0,
  since INTEGER NOT NULL
);
