ALTER TABLE session_session ADD COLUMN worktree TEXT;
