-- The installed plugins: the operations granted at install (comma-joined, in the manifest's
-- order), whether each is enabled, and when it was last installed or replaced.
CREATE TABLE plugin_installed (
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL,
  granted TEXT NOT NULL,
  installed_at INTEGER NOT NULL
);

-- The values set for the plugins' declared settings; a secret's value is sealed.
CREATE TABLE plugin_setting (
  plugin TEXT NOT NULL REFERENCES plugin_installed (name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (plugin, name)
);
