-- The ops of a session below a sequence number, read for each op a pass serves: without it every
-- read walks the whole table.
CREATE INDEX session_op_order ON session_op (server, account_id, session_id, seq);
