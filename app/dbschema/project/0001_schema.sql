-- The baseline: the folders registered on this device as projects.
CREATE TABLE project_project (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL UNIQUE,
  description TEXT,
  state INTEGER NOT NULL CHECK (state IN (1, 2)),
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER
);

CREATE INDEX project_project_list ON project_project (state, name, id);
