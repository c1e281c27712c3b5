-- The secretary's small facts, by key.
CREATE TABLE secretary_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
