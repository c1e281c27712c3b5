// Tests of items.cc: not written yet.
