-- The notes this device keeps for itself, and their full-text index kept in step by triggers.
CREATE TABLE memory_device_memory (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  text TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '',
  scope INTEGER NOT NULL CHECK (scope IN (1, 2)),
  workdir TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK ((scope = 1 AND workdir = '') OR (scope = 2 AND workdir <> ''))
);

CREATE INDEX memory_device_memory_place
  ON memory_device_memory (scope, workdir, updated_at DESC, id DESC);

CREATE VIRTUAL TABLE memory_device_search USING fts5(title, text, tags, tokenize = 'trigram');

CREATE TRIGGER memory_device_memory_insert AFTER INSERT ON memory_device_memory BEGIN
  INSERT INTO memory_device_search (rowid, title, text, tags)
    VALUES (new.rowid, new.title, new.text, new.tags);
END;

CREATE TRIGGER memory_device_memory_delete AFTER DELETE ON memory_device_memory BEGIN
  DELETE FROM memory_device_search WHERE rowid = old.rowid;
END;

CREATE TRIGGER memory_device_memory_update AFTER UPDATE ON memory_device_memory BEGIN
  DELETE FROM memory_device_search WHERE rowid = old.rowid;
  INSERT INTO memory_device_search (rowid, title, text, tags)
    VALUES (new.rowid, new.title, new.text, new.tags);
END;
