ALTER TABLE session_session RENAME COLUMN active_at TO opened_at;
-- A message typed on this device counts as an open; the agent's own and those another
-- session's agent sent do not.
UPDATE session_session SET opened_at = (
  SELECT m.created_at FROM session_message m
  WHERE m.session_id = session_session.id AND m.author = 1 AND m.from_session IS NULL
  ORDER BY m.seq DESC LIMIT 1);
