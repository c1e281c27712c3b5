ALTER TABLE session_runtime ADD COLUMN pid_identity TEXT;
