-- The session the secretary follows while it has an entry: a handed session is its own.
ALTER TABLE secretary_handed ADD COLUMN session TEXT;

UPDATE secretary_handed SET session = ref WHERE substr(ref, 1, 3) = 'se_';
