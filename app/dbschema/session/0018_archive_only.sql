-- The trash is retired: trashed sessions become archived ones.
UPDATE session_session
  SET state = 3,
      archived_at = COALESCE(trashed_at, (CAST(strftime('%s', 'now') AS INTEGER) * 1000)),
      version = version + 1,
      updated_at = MAX(updated_at, (CAST(strftime('%s', 'now') AS INTEGER) * 1000))
  WHERE state = 4;
UPDATE session_session SET trashed_at = NULL, purge_after = NULL
  WHERE trashed_at IS NOT NULL OR purge_after IS NOT NULL;
UPDATE session_runtime SET stop_intent = 'archive' WHERE stop_intent = 'trash';
DROP INDEX session_session_purge;
