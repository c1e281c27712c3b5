-- The copy of the account's feeds: one row a copied record, filed by the facts its body gives.
CREATE TABLE records_record (
  server TEXT NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  parent TEXT NOT NULL,
  sort INTEGER NOT NULL,
  body BLOB NOT NULL,
  seq INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  tags TEXT NOT NULL DEFAULT '',
  due INTEGER NOT NULL DEFAULT 0,
  owner_device TEXT NOT NULL DEFAULT '',
  text_sha TEXT NOT NULL DEFAULT '',
  touched_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server, source, kind, key)
);
CREATE INDEX records_record_list ON records_record (server, source, kind, parent, sort DESC, key DESC);
CREATE INDEX records_record_touched ON records_record (touched_at);

-- Each feed's cursor and when its copy was last current.
CREATE TABLE records_feed (
  server TEXT NOT NULL,
  source TEXT NOT NULL,
  seq INTEGER NOT NULL,
  synced_at INTEGER NOT NULL,
  PRIMARY KEY (server, source)
);

-- The searchable title and text of a record, under the record's rowid.
CREATE VIRTUAL TABLE records_search USING fts5(title, text, tokenize = 'trigram');

-- Whose the copy is.
CREATE TABLE records_copy_owner (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  server TEXT NOT NULL,
  account_id TEXT NOT NULL
);

-- The lists some of whose records the cache sweep dropped: read from the server from then on.
CREATE TABLE records_swept (
  server TEXT NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  parent TEXT NOT NULL,
  PRIMARY KEY (server, source, kind, parent)
);
