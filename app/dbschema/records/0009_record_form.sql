-- The form a record's body is in: a mark of the record type whose text, as the codec writes it,
-- the body is byte for byte, so that an answer may carry the body as it is; 0 for any other body
-- and for those stored before. A number rather than the form's text, so that a list compares it
-- cheaply in every row.
ALTER TABLE records_record ADD COLUMN form INTEGER NOT NULL DEFAULT 0;
