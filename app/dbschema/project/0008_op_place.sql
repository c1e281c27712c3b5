-- A create operation may name its folder and a new worktree of it.
ALTER TABLE project_session_op ADD COLUMN workdir TEXT NOT NULL DEFAULT '';

ALTER TABLE project_session_op ADD COLUMN worktree INTEGER NOT NULL DEFAULT 0;

ALTER TABLE project_session_op ADD COLUMN worktree_base TEXT NOT NULL DEFAULT '';

ALTER TABLE project_session_op ADD COLUMN worktree_carry INTEGER NOT NULL DEFAULT 0;
