-- A run's newest turn and its newest running one, read at every status of its session and at
-- every observation of its run: without them each read sorts every turn the run has had. A
-- session's ended turns by position, read at every status and for every session as the work board
-- starts, to tell whether the person has seen them, from the index alone (the position's own
-- index holds no state, so each look there reads the turn's row).
CREATE INDEX session_turn_run ON session_turn (runtime_id, opened_at, id);
CREATE INDEX session_turn_running ON session_turn (runtime_id, opened_at, id) WHERE state = 1;
CREATE INDEX session_turn_ended ON session_turn (session_id, seq, state) WHERE state <> 1;
