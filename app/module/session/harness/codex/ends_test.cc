// Tests of ends.cc: not written yet.
