-- A create operation moves through its states; every one recorded before starts ACCEPTED.
ALTER TABLE project_session_op ADD COLUMN state INTEGER NOT NULL DEFAULT 1;

ALTER TABLE project_session_op ADD COLUMN reason TEXT NOT NULL DEFAULT '';

ALTER TABLE project_session_op ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;

CREATE INDEX project_session_op_unended ON project_session_op (created_at, op_id) WHERE state < 4;
