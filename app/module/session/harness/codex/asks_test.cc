// Tests of asks.cc: not written yet.
