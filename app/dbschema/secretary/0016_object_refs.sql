-- Owned objects are keyed by their canonical ref and shown by a name; rows from before keep
-- their name as both until a card naming both converts them. A handed outside event's item
-- remembers the object's version it was given with.
ALTER TABLE secretary_owned ADD COLUMN name TEXT NOT NULL DEFAULT '';

UPDATE secretary_owned SET name = object;

ALTER TABLE secretary_handed ADD COLUMN seen INTEGER;
