-- The store's own tables: the meta records, the receipts of retried writes, and the
-- content-addressed blobs with their chunks and parts.
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS receipt (
  service TEXT NOT NULL,
  command_id TEXT NOT NULL,
  payload_sha TEXT NOT NULL,
  result BLOB NOT NULL,
  recorded_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (service, command_id)
);
CREATE INDEX IF NOT EXISTS receipt_expiry ON receipt(expires_at);

CREATE TABLE IF NOT EXISTS blob_chunk (
  sha TEXT PRIMARY KEY,
  bytes BLOB NOT NULL,
  refs INTEGER NOT NULL CHECK (refs >= 0)
);
CREATE TABLE IF NOT EXISTS blob (
  sha TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  refs INTEGER NOT NULL CHECK (refs >= 0)
);
CREATE TABLE IF NOT EXISTS blob_part (
  blob_sha TEXT NOT NULL REFERENCES blob(sha) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  chunk_sha TEXT NOT NULL REFERENCES blob_chunk(sha),
  PRIMARY KEY (blob_sha, idx)
);
