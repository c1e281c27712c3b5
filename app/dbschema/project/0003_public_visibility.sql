-- A session's meta is private or public: the read and operate levels become public.
CREATE TABLE project_session_meta_public (
  session_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  project_id TEXT NOT NULL,
  subject_id TEXT NOT NULL REFERENCES project_subject (id),
  visibility INTEGER NOT NULL DEFAULT 1 CHECK (visibility IN (1, 4)),
  work_status INTEGER NOT NULL DEFAULT 2 CHECK (work_status BETWEEN 1 AND 5),
  labels TEXT NOT NULL DEFAULT '[]',
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

INSERT INTO project_session_meta_public (session_id, device_id, agent_name, project_id,
                                         subject_id, visibility, work_status, labels, version,
                                         created_at, updated_at)
  SELECT session_id, device_id, agent_name, project_id, subject_id,
         CASE WHEN visibility IN (2, 3) THEN 4 ELSE visibility END, work_status, labels, version,
         created_at, updated_at
  FROM project_session_meta;

DROP TABLE project_session_meta;

ALTER TABLE project_session_meta_public RENAME TO project_session_meta;

CREATE INDEX project_session_meta_subject
  ON project_session_meta (subject_id, created_at DESC, session_id DESC);
