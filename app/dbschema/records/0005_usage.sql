-- The account's usage turns, pulled from the server, and where each pull stands.
CREATE TABLE records_usage_turn (
  server TEXT NOT NULL,
  account_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (server, account_id, session_id, turn_id)
);
CREATE INDEX records_usage_turn_opened ON records_usage_turn (server, account_id, opened_at);

CREATE TABLE records_usage_pull (
  server TEXT NOT NULL,
  account_id TEXT NOT NULL,
  next TEXT NOT NULL,
  pulled_at INTEGER NOT NULL,
  pull_after INTEGER NOT NULL,
  PRIMARY KEY (server, account_id)
);
