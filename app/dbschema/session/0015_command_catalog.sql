CREATE TABLE session_command_catalog (
  harness TEXT NOT NULL,
  workdir TEXT NOT NULL,
  config TEXT NOT NULL,
  version TEXT NOT NULL,
  commands TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (harness, workdir, config)
);
CREATE INDEX session_command_catalog_newest ON session_command_catalog (harness, updated_at DESC);
