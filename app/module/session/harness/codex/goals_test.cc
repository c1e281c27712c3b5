// Tests of goals.cc: not written yet.
