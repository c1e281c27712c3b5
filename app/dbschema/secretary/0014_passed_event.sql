-- An item is passed once per event, not once: the table is keyed by the item and its version,
-- and the back: and answer: marks name the event they were made for.
CREATE TABLE secretary_passed_next (
  item TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('card', 'message')),
  version TEXT NOT NULL,
  worker TEXT NOT NULL,
  object TEXT NOT NULL,
  title TEXT NOT NULL,
  text TEXT NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (1, 2, 3)),
  why TEXT NOT NULL DEFAULT '',
  marked INTEGER NOT NULL DEFAULT 0,
  told INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL,
  settled_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (item, version)
);

INSERT INTO secretary_passed_next (item, kind, version, worker, object, title, text, state, why,
                                   marked, told, at, settled_at)
  SELECT item, kind, version, worker, object, title, text, state, why, marked, told, at,
         settled_at
  FROM secretary_passed;

UPDATE secretary_state
  SET key = key || '@' || (SELECT p.version FROM secretary_passed p
                           WHERE p.item = substr(secretary_state.key, 6))
  WHERE substr(key, 1, 5) = 'back:'
    AND substr(key, 6) IN (SELECT item FROM secretary_passed);

UPDATE secretary_state
  SET key = key || '@' || (SELECT p.version FROM secretary_passed p
                           WHERE p.item = substr(secretary_state.key, 8))
  WHERE substr(key, 1, 7) = 'answer:'
    AND substr(key, 8) IN (SELECT item FROM secretary_passed);

DROP TABLE secretary_passed;

ALTER TABLE secretary_passed_next RENAME TO secretary_passed;

CREATE INDEX secretary_passed_state ON secretary_passed (state, at);
