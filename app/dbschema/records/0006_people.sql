-- The people this host has read, each kept until it is stale.
CREATE TABLE records_people (
  server TEXT NOT NULL,
  id TEXT NOT NULL,
  body BLOB NOT NULL,
  read_at INTEGER NOT NULL,
  stale INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server, id)
);
-- Usage is pulled again.
DELETE FROM records_usage_turn;
DELETE FROM records_usage_pull;
