CREATE TABLE session_approval (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  tool TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body TEXT NOT NULL,
  version TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  outcome TEXT,
  told INTEGER NOT NULL DEFAULT 0 CHECK (told IN (0, 1))
);
CREATE INDEX session_approval_open ON session_approval (expires_at) WHERE outcome IS NULL;
CREATE INDEX session_approval_untold ON session_approval (session_id) WHERE outcome IS NOT NULL AND told = 0;
