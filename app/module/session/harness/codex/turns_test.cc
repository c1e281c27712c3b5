// Tests of turns.cc: not written yet.
