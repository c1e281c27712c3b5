-- A run's newest turn and its newest running one, read at every status of its session and at
-- every observation of its run: without them each read sorts every turn the run has had. A
-- session's ended turns by position with what they used, read at every status and for every
-- session as the work board starts, to tell whether the person has seen them, and summed for the
-- session's usage: from the index alone, where the position's own index holds neither state nor
-- usage and each turn's row was read.
CREATE INDEX session_turn_run ON session_turn (runtime_id, opened_at, id);
CREATE INDEX session_turn_running ON session_turn (runtime_id, opened_at, id) WHERE state = 1;
CREATE INDEX session_turn_ended ON session_turn (session_id, seq, state, usage_state, usage_input, usage_cache_read, usage_cache_write, usage_output, usage_reasoning) WHERE state <> 1;
