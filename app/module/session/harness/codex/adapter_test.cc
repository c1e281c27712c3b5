// Tests of adapter.cc: not written yet.
