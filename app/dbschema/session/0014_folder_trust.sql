CREATE TABLE session_folder_trust (
  folder_key TEXT NOT NULL,
  folder TEXT NOT NULL,
  harness TEXT NOT NULL,
  decision INTEGER NOT NULL CHECK (decision IN (1, 2)),
  source INTEGER NOT NULL CHECK (source IN (1, 2, 3)),
  decided_at INTEGER NOT NULL,
  PRIMARY KEY (folder_key, harness)
);
