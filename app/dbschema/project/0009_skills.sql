-- Skills of the account, of a project or of a subject of one; they go with their project or
-- subject.
CREATE TABLE project_skill (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES project_personal (id) ON DELETE CASCADE,
  subject_id TEXT REFERENCES project_subject (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (subject_id IS NULL OR project_id IS NOT NULL)
);

CREATE INDEX project_skill_scope ON project_skill (project_id, subject_id, id);
