// Tests of history.cc: not written yet.
