-- A create operation may make its session from a GitHub repository.
ALTER TABLE project_session_op ADD COLUMN repo TEXT NOT NULL DEFAULT '';
