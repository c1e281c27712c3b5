-- A create operation may fork another session.
ALTER TABLE project_session_op ADD COLUMN fork_of TEXT NOT NULL DEFAULT '';
