ALTER TABLE session_session ADD COLUMN archived_reason TEXT;
-- The harness "shell" is retired: its sessions are archived and cannot start again.
UPDATE session_session
  SET state = 3,
      archived_at = COALESCE(archived_at, (CAST(strftime('%s', 'now') AS INTEGER) * 1000)),
      archived_reason = 'harness_retired',
      version = version + 1,
      updated_at = MAX(updated_at, (CAST(strftime('%s', 'now') AS INTEGER) * 1000))
  WHERE harness = 'shell' AND state = 1;
UPDATE session_session SET archived_reason = 'harness_retired'
  WHERE harness = 'shell' AND state = 3 AND archived_reason IS NULL;
