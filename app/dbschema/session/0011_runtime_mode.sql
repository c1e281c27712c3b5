ALTER TABLE session_runtime ADD COLUMN mode TEXT NOT NULL DEFAULT '' CHECK (mode IN ('', 'ask', 'bypass'));
