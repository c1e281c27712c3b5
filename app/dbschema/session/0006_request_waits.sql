CREATE INDEX session_request_waits ON session_request (runtime_id, id, turn_id, state) WHERE state IN (1, 5);
