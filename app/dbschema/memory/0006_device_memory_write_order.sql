-- The notes of one place newest first, and those of one millisecond in the order they were kept,
-- the last kept first: a note's row id follows the order of the writes, where its random id does
-- not. The full-text recall walks its matches by row id, so the newest it reaches then hold
-- every note of their millisecond that it must answer, however many a writer keeps at once.
DROP INDEX memory_device_memory_place;
CREATE INDEX memory_device_memory_place ON memory_device_memory (scope, workdir, updated_at);
