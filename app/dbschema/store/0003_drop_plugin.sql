-- The plugin namespace's table, its schema records and its receipts leave the stores that held
-- them; a store that never held them is unchanged. Programs that know two store steps refuse a
-- store at step 3. The plugin module's present schema starts again from its own step 1.
DROP TABLE IF EXISTS plugin_installed;
DELETE FROM meta WHERE key = 'schema:plugin' OR key LIKE 'schema-sum:plugin:%';
DELETE FROM receipt WHERE service = 'plugin';
