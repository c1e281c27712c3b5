-- Renames whose session references are still being moved; both names stay reserved meanwhile.
CREATE TABLE agent_rename (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  old_name TEXT NOT NULL UNIQUE,
  new_name TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  CHECK (old_name <> new_name)
);
