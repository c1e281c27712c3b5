-- The account's personal records kept while signed out: projects, their subjects, the place of
-- each session made in a subject, and the create operations sent while signed out.
CREATE TABLE project_personal (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  description TEXT,
  repos TEXT NOT NULL DEFAULT '[]',
  state INTEGER NOT NULL CHECK (state IN (1, 2)),
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER
);

CREATE INDEX project_personal_list ON project_personal (state, name_key, id);

CREATE TABLE project_subject (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES project_personal (id),
  title TEXT NOT NULL,
  description TEXT,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3)),
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  closed_at INTEGER,
  archived_at INTEGER
);

CREATE INDEX project_subject_list ON project_subject (project_id, state, updated_at DESC, id DESC);

CREATE TABLE project_session_meta (
  session_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  project_id TEXT NOT NULL,
  subject_id TEXT NOT NULL REFERENCES project_subject (id),
  visibility INTEGER NOT NULL DEFAULT 1 CHECK (visibility IN (1, 2, 3)),
  work_status INTEGER NOT NULL DEFAULT 2 CHECK (work_status BETWEEN 1 AND 5),
  labels TEXT NOT NULL DEFAULT '[]',
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX project_session_meta_subject
  ON project_session_meta (subject_id, created_at DESC, session_id DESC);

CREATE TABLE project_session_op (
  op_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE,
  agent_name TEXT NOT NULL,
  project_id TEXT NOT NULL,
  subject_id TEXT NOT NULL REFERENCES project_subject (id),
  title TEXT,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);

CREATE INDEX project_session_op_open ON project_session_op (expires_at);
