-- When a row was queued for reporting; past rows were queued when they were kept.
ALTER TABLE memory_turn ADD COLUMN queued_at INTEGER;

UPDATE memory_turn SET queued_at = kept_from WHERE kept_from IS NOT NULL;

CREATE INDEX memory_turn_session ON memory_turn (account_id, epoch, session_id);

-- The reporter reads a login's queued rows in queue order, a batch at a time, from the last head
-- it reported.
CREATE INDEX memory_turn_queue
  ON memory_turn (account_id, epoch, queued_at, opened_at, runtime_id, turn)
  WHERE queued_at IS NOT NULL;
