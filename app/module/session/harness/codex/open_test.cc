// Tests of open.cc: not written yet.
