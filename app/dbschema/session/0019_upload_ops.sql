CREATE TABLE session_upload (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (kind, id)
);

CREATE TABLE session_op (
  server TEXT NOT NULL,
  account_id TEXT NOT NULL,
  op_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  state INTEGER NOT NULL,
  reported INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  runtime_id TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL,
  PRIMARY KEY (server, account_id, op_id)
);
CREATE INDEX session_op_open ON session_op (state) WHERE reported < 4;

CREATE TABLE session_fact (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
