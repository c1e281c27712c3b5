-- Messages and requests reference the runs, so the table is not rebuilt: the mode moves to a
-- new column with the wider CHECK, and the database carries the CHECK over on the rename.
ALTER TABLE session_runtime ADD COLUMN mode_six TEXT NOT NULL DEFAULT '' CHECK (mode_six IN ('', 'plan', 'ask', 'edits', 'auto', 'dont_ask', 'bypass'));
UPDATE session_runtime SET mode_six = mode;
ALTER TABLE session_runtime DROP COLUMN mode;
ALTER TABLE session_runtime RENAME COLUMN mode_six TO mode;
