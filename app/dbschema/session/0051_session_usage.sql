-- What a session's ended turns used, kept on the session as its turns are written, so that the
-- session's view reads one row however many turns the session has had: the turns that are
-- neither running nor a fork's copies, how many of them reported no usage and how many a part of
-- it, and the sums of what they reported. The triggers keep it in the transaction of each write
-- of a turn (its insert, its end, a change of its usage, its removal); the turns the store
-- already holds are counted once here.
ALTER TABLE session_session ADD COLUMN usage_turns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_unknown INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_partial INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_input INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_cache_read INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_cache_write INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_output INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_session ADD COLUMN usage_reasoning INTEGER NOT NULL DEFAULT 0;

UPDATE session_session SET (usage_turns, usage_unknown, usage_partial, usage_input,
    usage_cache_read, usage_cache_write, usage_output, usage_reasoning) = (
  SELECT count(*), COALESCE(SUM(t.usage_state = 0), 0), COALESCE(SUM(t.usage_state = 2), 0),
    COALESCE(SUM(t.usage_input), 0), COALESCE(SUM(t.usage_cache_read), 0),
    COALESCE(SUM(t.usage_cache_write), 0), COALESCE(SUM(t.usage_output), 0),
    COALESCE(SUM(t.usage_reasoning), 0)
  FROM session_turn t
  WHERE t.session_id = session_session.id AND t.state <> 1 AND t.usage_state <> 3)
WHERE id IN (SELECT session_id FROM session_turn WHERE state <> 1);

-- One counted turn given to the totals of its session, added (sign 1) or taken back (-1): a row
-- inserted into this view, which holds none, is the one place the totals are changed.
CREATE VIEW session_usage_change (session_id, sign, usage_state, usage_input, usage_cache_read,
    usage_cache_write, usage_output, usage_reasoning) AS
  SELECT '', 0, 0, 0, 0, 0, 0, 0 WHERE 0;

CREATE TRIGGER session_usage_change_apply INSTEAD OF INSERT ON session_usage_change BEGIN
  UPDATE session_session SET usage_turns = usage_turns + new.sign,
    usage_unknown = usage_unknown + new.sign * (new.usage_state = 0),
    usage_partial = usage_partial + new.sign * (new.usage_state = 2),
    usage_input = usage_input + new.sign * COALESCE(new.usage_input, 0),
    usage_cache_read = usage_cache_read + new.sign * COALESCE(new.usage_cache_read, 0),
    usage_cache_write = usage_cache_write + new.sign * COALESCE(new.usage_cache_write, 0),
    usage_output = usage_output + new.sign * COALESCE(new.usage_output, 0),
    usage_reasoning = usage_reasoning + new.sign * COALESCE(new.usage_reasoning, 0)
  WHERE id = new.session_id;
END;

CREATE TRIGGER session_turn_usage_insert AFTER INSERT ON session_turn
WHEN new.state <> 1 AND new.usage_state <> 3 BEGIN
  INSERT INTO session_usage_change VALUES (new.session_id, 1, new.usage_state, new.usage_input,
    new.usage_cache_read, new.usage_cache_write, new.usage_output, new.usage_reasoning);
END;

CREATE TRIGGER session_turn_usage_delete AFTER DELETE ON session_turn
WHEN old.state <> 1 AND old.usage_state <> 3 BEGIN
  INSERT INTO session_usage_change VALUES (old.session_id, -1, old.usage_state, old.usage_input,
    old.usage_cache_read, old.usage_cache_write, old.usage_output, old.usage_reasoning);
END;

-- A turn that ends, or whose usage changes, takes back what it counted before and counts anew;
-- a rewrite that leaves all of it as it was changes nothing.
CREATE TRIGGER session_turn_usage_update AFTER UPDATE OF session_id, state, usage_state,
    usage_input, usage_cache_read, usage_cache_write, usage_output, usage_reasoning
  ON session_turn
WHEN ((old.state <> 1 AND old.usage_state <> 3) OR (new.state <> 1 AND new.usage_state <> 3))
  AND (old.session_id, old.state, old.usage_state, old.usage_input, old.usage_cache_read,
    old.usage_cache_write, old.usage_output, old.usage_reasoning) IS NOT (new.session_id,
    new.state, new.usage_state, new.usage_input, new.usage_cache_read, new.usage_cache_write,
    new.usage_output, new.usage_reasoning) BEGIN
  INSERT INTO session_usage_change SELECT old.session_id, -1, old.usage_state, old.usage_input,
    old.usage_cache_read, old.usage_cache_write, old.usage_output, old.usage_reasoning
  WHERE old.state <> 1 AND old.usage_state <> 3;
  INSERT INTO session_usage_change SELECT new.session_id, 1, new.usage_state, new.usage_input,
    new.usage_cache_read, new.usage_cache_write, new.usage_output, new.usage_reasoning
  WHERE new.state <> 1 AND new.usage_state <> 3;
END;

-- The ended turns' index no longer serves the sum: by position alone, as the seen mark reads it.
DROP INDEX session_turn_ended;
CREATE INDEX session_turn_ended ON session_turn (session_id, seq, state) WHERE state <> 1;
