-- The baseline: this host's login to an account server (one row at most) and the link's facts.
CREATE TABLE link_login (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  server TEXT NOT NULL,
  username TEXT NOT NULL,
  account_id TEXT NOT NULL,
  token TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  registered INTEGER NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  rejected TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT ''
);

CREATE TABLE link_fact (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
