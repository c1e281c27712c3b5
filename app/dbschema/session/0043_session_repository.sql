ALTER TABLE session_session ADD COLUMN repo_of TEXT;
ALTER TABLE session_session ADD COLUMN repo_top TEXT NOT NULL DEFAULT '';
ALTER TABLE session_session ADD COLUMN repo_linked INTEGER NOT NULL DEFAULT 0;
CREATE INDEX session_session_repo_unlooked ON session_session (workdir) WHERE workdir <> '' AND repo_of IS NOT workdir;
