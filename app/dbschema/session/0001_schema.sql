-- The baseline: sessions, their runs, turns, messages and held requests.
CREATE TABLE session_session (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  harness TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 3, 4)),
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER,
  trashed_at INTEGER,
  purge_after INTEGER,
  generation INTEGER NOT NULL DEFAULT 0,
  current_runtime_id TEXT,
  hist_seq INTEGER NOT NULL DEFAULT 0,
  harness_conversation TEXT,
  seen_seq INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX session_session_list ON session_session (project_id, created_at DESC, id);
CREATE INDEX session_session_purge ON session_session (purge_after) WHERE state = 4;

CREATE TABLE session_runtime (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  generation INTEGER NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3, 4)),
  pid INTEGER,
  started_at INTEGER NOT NULL,
  observed_at INTEGER NOT NULL,
  exited_at INTEGER,
  exit_code INTEGER,
  error TEXT,
  last_seq INTEGER NOT NULL DEFAULT 0,
  obs_seq INTEGER NOT NULL DEFAULT 0,
  readiness INTEGER NOT NULL DEFAULT 0 CHECK (readiness IN (0, 1, 2, 3)),
  stopped INTEGER NOT NULL DEFAULT 0,
  UNIQUE (session_id, generation)
);
CREATE INDEX session_runtime_live ON session_runtime (state) WHERE state IN (1, 2);

CREATE TABLE session_turn (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  runtime_id TEXT NOT NULL REFERENCES session_runtime (id),
  ext_id TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3, 4)),
  opened_at INTEGER NOT NULL,
  ended_at INTEGER,
  error TEXT,
  UNIQUE (runtime_id, ext_id)
);

CREATE TABLE session_message (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  runtime_id TEXT NOT NULL REFERENCES session_runtime (id),
  ext_id TEXT NOT NULL,
  turn_id TEXT,
  author INTEGER NOT NULL CHECK (author IN (1, 2, 3)),
  text TEXT NOT NULL,
  revision INTEGER NOT NULL,
  final INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  UNIQUE (runtime_id, ext_id)
);
CREATE INDEX session_message_seq ON session_message (session_id, seq);

CREATE TABLE session_request (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session_session (id),
  runtime_id TEXT NOT NULL REFERENCES session_runtime (id),
  ext_id TEXT NOT NULL,
  turn_id TEXT,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  choices TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3)),
  answer_choice TEXT,
  answer_text TEXT,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER,
  seq INTEGER NOT NULL,
  UNIQUE (runtime_id, ext_id)
);
CREATE INDEX session_request_session ON session_request (session_id, created_at DESC);
CREATE INDEX session_request_open ON session_request (session_id, created_at DESC, id) WHERE state = 1;
CREATE INDEX session_request_open_runtime ON session_request (runtime_id) WHERE state = 1;
