-- The form a record's body is in: the mark of the record type whose text, as the codec writes it,
-- the body is byte for byte, so that an answer may carry the body as it is; '' for any other body
-- and for those stored before.
ALTER TABLE records_record ADD COLUMN form TEXT NOT NULL DEFAULT '';
