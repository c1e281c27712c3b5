ALTER TABLE session_session ADD COLUMN active_at INTEGER;
-- When the session last had a message of the person or the agent.
UPDATE session_session SET active_at = (
  SELECT m.created_at FROM session_message m
  WHERE m.session_id = session_session.id AND m.author IN (1, 2)
  ORDER BY m.seq DESC LIMIT 1);
